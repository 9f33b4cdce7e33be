// The interception library's description of one MPI ABI (trovik/mpi_abi.h),
// checked against that MPI's own mpi.h and library. The library includes no mpi.h,
// so these are the only place its hand-written facts meet the real ones. Built
// once per MPI: TROVIK_DESCRIPTION names the description this build's mpi.h must
// match (trovik::kOpenMpi or trovik::kMpich), and the test links that MPI.
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "mpi_abi.h"

namespace {

using trovik::Handle;

const trovik::AbiDescription& described = TROVIK_DESCRIPTION;

// A handle of this mpi.h as a wrapper receives it (a 32-bit one zero-extended).
template <typename T>
Handle handle_of(T handle) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<Handle>(handle);
  } else {
    return static_cast<Handle>(static_cast<uint32_t>(handle));
  }
}

uintptr_t address_of(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

void* lookup(const char* symbol) { return dlsym(RTLD_DEFAULT, symbol); }

TEST(TrovikAbi, HandlesAreAsWideAsDescribed) {
  EXPECT_EQ(sizeof(MPI_Comm), described.handle_size);
  EXPECT_EQ(sizeof(MPI_Datatype), described.handle_size);
  EXPECT_EQ(sizeof(MPI_Request), described.handle_size);
  EXPECT_EQ(sizeof(MPI_Op), described.handle_size);
  EXPECT_EQ(std::is_pointer_v<MPI_Comm>, described.handle_size == sizeof(void*));
}

TEST(TrovikAbi, StatusLayoutIsAsDescribed) {
  EXPECT_EQ(sizeof(MPI_Status), described.status_size);
  EXPECT_LE(sizeof(MPI_Status), trovik::kMaxStatusSize);
  EXPECT_LE(alignof(MPI_Status), 8u);
  EXPECT_EQ(offsetof(MPI_Status, MPI_SOURCE), described.status_source_offset);
  EXPECT_EQ(offsetof(MPI_Status, MPI_TAG), described.status_tag_offset);
  EXPECT_EQ(offsetof(MPI_Status, MPI_ERROR), described.status_error_offset);
}

TEST(TrovikAbi, ConstantsAreAsDescribed) {
  EXPECT_EQ(address_of(MPI_STATUS_IGNORE), described.status_ignore);
  EXPECT_EQ(address_of(MPI_STATUSES_IGNORE), described.statuses_ignore);
  EXPECT_EQ(address_of(MPI_IN_PLACE), described.in_place);
  EXPECT_EQ(MPI_ANY_SOURCE, described.any_source);
  EXPECT_EQ(MPI_ANY_TAG, described.any_tag);
  EXPECT_EQ(MPI_PROC_NULL, described.proc_null);
  EXPECT_EQ(MPI_ROOT, described.root);
  EXPECT_EQ(MPI_UNDEFINED, described.undefined);
  EXPECT_EQ(MPI_SUCCESS, 0);
#ifdef MPI_Comm_c2f
  EXPECT_TRUE(described.fortran_handle_is_handle) << "MPI_Comm_c2f is a macro here";
#else
  EXPECT_FALSE(described.fortran_handle_is_handle) << "MPI_Comm_c2f is a function here";
#endif
}

// A predefined handle is either the described constant or the address of the
// described symbol, as this MPI's library exports it.
TEST(TrovikAbi, PredefinedHandlesAreAsDescribed) {
  struct Case {
    const char* name;
    const trovik::Predefined& predefined;
    Handle real;
  } cases[] = {
      {"MPI_COMM_WORLD", described.comm_world, handle_of(MPI_COMM_WORLD)},
      {"MPI_COMM_NULL", described.comm_null, handle_of(MPI_COMM_NULL)},
      {"MPI_DATATYPE_NULL", described.datatype_null, handle_of(MPI_DATATYPE_NULL)},
      {"MPI_REQUEST_NULL", described.request_null, handle_of(MPI_REQUEST_NULL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.predefined.symbol != nullptr) {
      EXPECT_EQ(reinterpret_cast<Handle>(lookup(c.predefined.symbol)), c.real) << c.predefined.symbol;
    } else {
      EXPECT_EQ(c.predefined.value, c.real);
    }
  }
}

// A process linked with this MPI is recognised as having this ABI, and the
// resolved Abi reads this mpi.h's handles, statuses and special ranks right.
TEST(TrovikAbi, AProcessWithThisMpiIsRecognisedAndRead) {
  int initialized = -1;  // a call into the library, which links it whatever the linker drops
  ASSERT_EQ(MPI_Initialized(&initialized), MPI_SUCCESS);
  EXPECT_EQ(initialized, 0);
  ASSERT_EQ(trovik::recognise(lookup), &described);
  trovik::Abi abi;
  ASSERT_TRUE(abi.resolve(described, lookup));
  EXPECT_EQ(abi.comm_world(), handle_of(MPI_COMM_WORLD));
  EXPECT_TRUE(abi.is_null_comm(handle_of(MPI_COMM_NULL)));
  EXPECT_FALSE(abi.is_null_comm(handle_of(MPI_COMM_WORLD)));
  EXPECT_TRUE(abi.is_null_datatype(handle_of(MPI_DATATYPE_NULL)));
  EXPECT_FALSE(abi.is_null_datatype(handle_of(MPI_INT)));
  EXPECT_TRUE(abi.is_null_request(handle_of(MPI_REQUEST_NULL)));
  // What a caller leaves in the upper half of a register holding a 32-bit handle.
  const Handle garbage = described.handle_size < sizeof(Handle) ? Handle{0xdead'beef} << 32 : 0;
  EXPECT_EQ(abi.handle(handle_of(MPI_COMM_WORLD) | garbage), handle_of(MPI_COMM_WORLD));

  MPI_Status status{};
  status.MPI_SOURCE = 3;
  status.MPI_TAG = 77;
  EXPECT_EQ(abi.status_source(&status), 3);
  EXPECT_EQ(abi.status_tag(&status), 77);
  EXPECT_TRUE(abi.status_ignored(MPI_STATUS_IGNORE));
  EXPECT_FALSE(abi.status_ignored(&status));
  EXPECT_TRUE(abi.statuses_ignored(MPI_STATUSES_IGNORE));
  EXPECT_TRUE(abi.in_place(MPI_IN_PLACE));

  MPI_Request requests[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
  EXPECT_EQ(abi.load(abi.element(requests, 1)), handle_of(MPI_REQUEST_NULL));

  struct Rank {
    int given;
    int32_t read;
  } ranks[] = {{MPI_ANY_SOURCE, trovik::kAnySource}, {MPI_PROC_NULL, trovik::kProcNull},
               {MPI_ROOT, trovik::kRootRank}, {0, 0}, {5, 5}};
  for (const Rank& rank : ranks) EXPECT_EQ(abi.rank_or_name(rank.given), rank.read) << rank.given;
  EXPECT_EQ(abi.tag_or_name(MPI_ANY_TAG), trovik::kAnyTag);
  EXPECT_EQ(abi.tag_or_name(99), 99);
  EXPECT_TRUE(abi.is_undefined(MPI_UNDEFINED));
}

// The Fortran side: a status's layout (MPI_Status_c2f turns a C status into the Fortran
// one), MPI_REQUEST_NULL, and the places of MPI_STATUS_IGNORE, which this MPI's library
// must export.
// Last: it initialises MPI (a singleton), which the test before must not find done.
TEST(TrovikAbi, TheFortranBindingsAreAsDescribed) {
  ASSERT_EQ(MPI_Init(nullptr, nullptr), MPI_SUCCESS);  // Open MPI's conversions need it
  MPI_Status status{};
  status.MPI_SOURCE = 3;
  status.MPI_TAG = 77;
  MPI_Fint fortran[trovik::kMaxFortranStatusSize] = {};
  ASSERT_EQ(MPI_Status_c2f(&status, fortran), MPI_SUCCESS);
  EXPECT_EQ(fortran[described.fortran_status_source], 3);
  EXPECT_EQ(fortran[described.fortran_status_tag], 77);
#ifdef MPI_F_STATUS_SIZE
  EXPECT_EQ(static_cast<size_t>(MPI_F_STATUS_SIZE), described.fortran_status_size);
  EXPECT_EQ(static_cast<size_t>(MPI_F_SOURCE), described.fortran_status_source);
  EXPECT_EQ(static_cast<size_t>(MPI_F_TAG), described.fortran_status_tag);
#endif
  EXPECT_EQ(MPI_Request_c2f(MPI_REQUEST_NULL), described.fortran_request_null);
  for (const trovik::FortranIgnore& place : described.fortran_status_ignore) {
    if (place.symbol == nullptr) continue;
    EXPECT_NE(lookup(place.symbol), nullptr) << place.symbol;
  }
  MPI_Finalize();
}

}  // namespace
