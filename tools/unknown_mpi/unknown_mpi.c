/* A stand-in for an MPI that the interception library does not know: it defines
 * the PMPI_ entry points a few wrapped calls pass on to, with neither Open MPI's
 * nor MPICH's symbols, and reaches the MPI_ functions (the library's, preloaded)
 * through the loader as a program linked against such an MPI would.
 *
 *   LD_PRELOAD=libtrovik.so unknown_mpi
 *
 * Every PMPI_ function prints what it received, so that a test sees the calls
 * passed on unchanged. Exit status 0 when every call returned 0. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

int PMPI_Init(int *argc, char ***argv) {
  printf("PMPI_Init %d\n", argc != NULL && argv != NULL ? *argc : -1);
  return 0;
}

/* Handles of this MPI are 64-bit values with bits in the upper half. */
int PMPI_Send(const void *buf, int count, int64_t datatype, int dest, int tag, int64_t comm) {
  printf("PMPI_Send %d %d %llx %d %d %llx\n", *(const int *)buf, count, (unsigned long long)datatype, dest, tag,
         (unsigned long long)comm);
  return 0;
}

int PMPI_Finalize(void) {
  printf("PMPI_Finalize\n");
  return 0;
}

int main(int argc, char **argv) {
  int (*init)(int *, char ***) = (int (*)(int *, char ***))dlsym(RTLD_DEFAULT, "MPI_Init");
  int (*send)(const void *, int, int64_t, int, int, int64_t) =
      (int (*)(const void *, int, int64_t, int, int, int64_t))dlsym(RTLD_DEFAULT, "MPI_Send");
  int (*finalize)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "MPI_Finalize");
  if (init == NULL || send == NULL || finalize == NULL) {
    fprintf(stderr, "unknown_mpi: no MPI_Init, MPI_Send or MPI_Finalize in the process\n");
    return 2;
  }
  int value = 42;
  int failed = init(&argc, &argv) != 0;
  failed |= send(&value, 1, INT64_C(0x5000000000000001), 3, 17, INT64_C(0x7000000000000002)) != 0;
  failed |= finalize() != 0;
  fflush(stdout);
  return failed;
}
