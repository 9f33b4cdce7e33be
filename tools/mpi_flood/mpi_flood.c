/* Many small calls on every rank, for the interception library's test that records
 * and the counts they carry add up to the calls made, however many ranks a node has.
 *
 *   mpirun -np N mpi_flood [calls]      (defaults to 3000)
 *
 * Every rank passes a value round the ring with MPI_Sendrecv `calls` times, then prints
 * "rank R made C calls", C counting MPI_Init and MPI_Finalize too. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  long calls = argc > 1 ? strtol(argv[1], NULL, 10) : 3000;
  int value = rank, got = -1;
  for (long i = 0; i < calls; ++i) {
    MPI_Sendrecv(&value, 1, MPI_INT, (rank + 1) % size, 3, &got, 1, MPI_INT, (rank + size - 1) % size, 3,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  printf("rank %d made %ld calls\n", rank, calls + 2);
  fflush(stdout);
  MPI_Finalize();
  return 0;
}
