/* An MPI job for the interception library's tests: two ranks make every call
 * that libtrovik.so wraps, once each and in a fixed order, and check that each
 * call did its work. A wrapper that passes an argument on wrongly shows up as a
 * wrong result or an MPI error here. Exit status 0 when all went well, 1 if not.
 *
 *   mpirun -np 2 mpi_calls */
#include <mpi.h>
#include <stdio.h>

static int failures = 0;

static void check(int rank, int ok, const char *what) {
  if (ok) return;
  ++failures;
  printf("rank %d: %s went wrong\n", rank, what);
  fflush(stdout);
}

int main(int argc, char **argv) {
  int provided = -1;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
  int rank = 0;
  int size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 2) {
    if (rank == 0) fprintf(stderr, "mpi_calls needs exactly 2 ranks\n");
    MPI_Finalize();
    return 1;
  }
  int peer = 1 - rank;
  MPI_Status status;
  int got = -1;

  /* Send and Recv: two values from rank 0 to rank 1, tag 1. */
  int pair[2] = {10, 11};
  if (rank == 0) {
    MPI_Send(pair, 2, MPI_INT, peer, 1, MPI_COMM_WORLD);
  } else {
    pair[0] = pair[1] = 0;
    MPI_Recv(pair, 2, MPI_INT, peer, 1, MPI_COMM_WORLD, &status);
    check(rank, pair[0] == 10 && pair[1] == 11 && status.MPI_SOURCE == 0, "MPI_Recv");
  }

  /* Sendrecv: both ranks send three values (tag 2) into a receive buffer of four
   * (tag 2), so send and receive counts that trade places end in truncation. */
  int mine[3] = {rank * 100, rank * 100 + 1, rank * 100 + 2};
  int theirs[4] = {-1, -1, -1, -1};
  MPI_Sendrecv(mine, 3, MPI_INT, peer, 2, theirs, 4, MPI_INT, peer, 2, MPI_COMM_WORLD, &status);
  MPI_Get_count(&status, MPI_INT, &got);
  check(rank, got == 3 && theirs[0] == peer * 100 && theirs[2] == peer * 100 + 2 && theirs[3] == -1,
        "MPI_Sendrecv");

  /* Isend, Irecv and Wait: one value from rank 0 to rank 1, tag 3. */
  MPI_Request request;
  int single = rank == 0 ? 33 : 0;
  if (rank == 0) {
    MPI_Isend(&single, 1, MPI_INT, peer, 3, MPI_COMM_WORLD, &request);
  } else {
    MPI_Irecv(&single, 1, MPI_INT, peer, 3, MPI_COMM_WORLD, &request);
  }
  MPI_Wait(&request, &status);
  check(rank, single == 33, "MPI_Isend/MPI_Irecv/MPI_Wait");

  /* Bcast from rank 1. */
  int broadcast = rank == 1 ? 42 : 0;
  MPI_Bcast(&broadcast, 1, MPI_INT, 1, MPI_COMM_WORLD);
  check(rank, broadcast == 42, "MPI_Bcast");

  /* Allreduce: 1 + 2 on every rank. */
  int term = rank + 1;
  int sum = 0;
  MPI_Allreduce(&term, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(rank, sum == 3, "MPI_Allreduce");

  /* Reduce to rank 0: 10 + 20. */
  term = (rank + 1) * 10;
  sum = 0;
  MPI_Reduce(&term, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  check(rank, rank != 0 || sum == 30, "MPI_Reduce");

  MPI_Barrier(MPI_COMM_WORLD);
  printf("rank %d: %d failures\n", rank, failures);
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
