/*
 * Finds which known ABI the process has by probing for marker symbols, and fills an Abi with a
 * description's predefined handles, taken as constants or as looked-up addresses.
 */
#include "mpi_abi.h"

#include <iterator>

namespace trovik {

const AbiDescription* recognise(SymbolLookup lookup) {
  const AbiDescription* found = nullptr;
  for (const AbiDescription* abi : kKnownAbis) {
    if (lookup(abi->marker_symbol) == nullptr) continue;
    if (found != nullptr) return nullptr;  // two at once: neither can be trusted
    found = abi;
  }
  return found;
}

bool Abi::resolve(const AbiDescription& description, SymbolLookup lookup) {
  Handle resolved[4];
  const Predefined* predefined[] = {&description.comm_world, &description.comm_null, &description.datatype_null,
                                    &description.request_null};
  for (size_t i = 0; i < std::size(predefined); ++i) {
    resolved[i] = predefined[i]->value;
    if (predefined[i]->symbol == nullptr) continue;
    resolved[i] = reinterpret_cast<Handle>(lookup(predefined[i]->symbol));
    // Members are assigned only after every lookup has succeeded, so a failure here leaves the Abi
    // as it was.
    if (resolved[i] == 0) return false;
  }
  description_ = &description;
  // Shifting by all 64 bits would be undefined, hence the separate case; 4-byte handles give
  // 0xffffffff.
  mask_ = description.handle_size >= sizeof(Handle) ? ~Handle{0} : (Handle{1} << (8 * description.handle_size)) - 1;
  comm_world_ = resolved[0];
  comm_null_ = resolved[1];
  datatype_null_ = resolved[2];
  request_null_ = resolved[3];
  return true;
}

}  // namespace trovik
