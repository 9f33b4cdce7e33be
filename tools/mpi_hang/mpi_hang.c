/* A job that hangs in four places, for the tests of where its ranks are (the stacks
 * of the deadlock findings, tools/stacks, the job view's call tree): ranks 0 and 1
 * wait for each other, each in a receive of a function of its own; rank 2 loops
 * for ever outside MPI; every other rank waits in the barrier that those three
 * never reach. The tests find the lines by the comments that end them. End it with
 * a signal. Needs 4 ranks or more. */
#include <mpi.h>
#include <stdio.h>

static void wait_for_right(int *value) {
  MPI_Recv(value, 1, MPI_INT, 1, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE); /* receive from the right */
}

static void wait_for_left(int *value) {
  MPI_Recv(value, 1, MPI_INT, 0, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE); /* receive from the left */
}

static void spin(void) {
  volatile unsigned long turns = 0;
  for (;;) turns++; /* the loop outside MPI */
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int value = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  printf("rank %d waiting\n", rank);
  fflush(stdout);
  if (rank == 0) {
    wait_for_right(&value); /* rank 0 */
  } else if (rank == 1) {
    wait_for_left(&value); /* rank 1 */
  } else if (rank == 2) {
    spin(); /* rank 2 */
  }
  MPI_Barrier(MPI_COMM_WORLD); /* the barrier */
  MPI_Finalize();
  return 0;
}
