/* A job that hangs for good: rank 0 waits for a message that no rank sends,
 * and every other rank waits in a barrier that rank 0 never reaches. It exists
 * to show the interception library's deadlock report; end it with a signal. */
#include <mpi.h>
#include <stdio.h>

enum { NEVER_SENT_TAG = 7 };

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  printf("rank %d of %d waiting\n", rank, size);
  fflush(stdout);

  if (rank == 0) {
    int value = 0;
    MPI_Recv(&value, 1, MPI_INT, size > 1 ? 1 : 0, NEVER_SENT_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
