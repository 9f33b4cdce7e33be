/* An MPI job for the interception library's tests: two ranks make every call
 * that libtrovik.so wraps, in a fixed order, and check that each call did its
 * work. A wrapper that passes an argument on wrongly shows up as a wrong result
 * or an MPI error here. Exit status 0 when all went well, 1 if not.
 *
 *   mpirun -np 2 mpi_calls [ignore-statuses]
 *
 * With "ignore-statuses" every call that may take MPI_STATUS_IGNORE or
 * MPI_STATUSES_IGNORE gets it (and the checks that need a status are left out);
 * otherwise the calls get real statuses, but for the MPI_Recv of tag 4 and the
 * MPI_Iprobe, which always ignore theirs.
 * The tests expect exactly this sequence of calls; change both together. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures = 0;
static int ignore_statuses = 0;

/* The status argument: `status`, or MPI_STATUS_IGNORE with "ignore-statuses". */
#define STATUS(status) (ignore_statuses ? MPI_STATUS_IGNORE : (status))
#define STATUSES(statuses) (ignore_statuses ? MPI_STATUSES_IGNORE : (statuses))
/* Whether a status filled in by the last call can be checked. */
#define HAVE_STATUS (!ignore_statuses)

/* Between two tests that found a request pending: the library traces at most a
 * hundred calls a second, and the tests expect every call after these. */
static void pause_briefly(void) {
  struct timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static void check(int rank, int ok, const char *what) {
  if (ok) return;
  ++failures;
  printf("rank %d: %s went wrong\n", rank, what);
  fflush(stdout);
}

/* Tests `request` until it completes; the calls that found it pending are
 * traced too, which the tests allow for. */
static void test_until_done(MPI_Request *request, MPI_Status *status) {
  int flag = 0;
  for (MPI_Test(request, &flag, status); !flag; MPI_Test(request, &flag, status)) pause_briefly();
}

int main(int argc, char **argv) {
  int provided = -1;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
  ignore_statuses = argc > 1 && strcmp(argv[1], "ignore-statuses") == 0;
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
  MPI_Status statuses[2];
  MPI_Request request;
  int got = -1;

  /* Names the library must clean: a datatype and a communicator whose names hold
   * the separators and the collector's keywords, and a communicator without one. */
  MPI_Datatype pair_type;
  MPI_Type_contiguous(2, MPI_INT, &pair_type);
  MPI_Type_commit(&pair_type);
  MPI_Type_set_name(pair_type, "pair operation;v:1");
  MPI_Comm named;
  MPI_Comm_dup(MPI_COMM_WORLD, &named);
  MPI_Comm_set_name(named, "ring deadlock");
  MPI_Comm unnamed;
  MPI_Comm_dup(MPI_COMM_WORLD, &unnamed);

  /* Send and Recv of one pair, tag 1, received from any source with any tag. */
  int pair[2] = {10, 11};
  if (rank == 0) {
    MPI_Send(pair, 1, pair_type, peer, 1, MPI_COMM_WORLD);
  } else {
    pair[0] = pair[1] = 0;
    MPI_Recv(pair, 1, pair_type, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, STATUS(&status));
    check(rank, pair[0] == 10 && pair[1] == 11 && (!HAVE_STATUS || (status.MPI_SOURCE == 0 && status.MPI_TAG == 1)),
          "MPI_Recv");
  }

  /* Ssend and Recv of a double, tag 4, the status ignored. */
  double real = rank == 0 ? 2.5 : 0.0;
  if (rank == 0) {
    MPI_Ssend(&real, 1, MPI_DOUBLE, peer, 4, MPI_COMM_WORLD);
  } else {
    MPI_Recv(&real, 1, MPI_DOUBLE, 0, 4, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    check(rank, real == 2.5, "MPI_Ssend");
  }

  /* Sendrecv: both ranks send three values (tag 2) into a receive buffer of four,
   * so send and receive counts that trade places end in truncation. */
  int mine[3] = {rank * 100, rank * 100 + 1, rank * 100 + 2};
  int theirs[4] = {-1, -1, -1, -1};
  MPI_Sendrecv(mine, 3, MPI_INT, peer, 2, theirs, 4, MPI_INT, MPI_ANY_SOURCE, 2, MPI_COMM_WORLD, STATUS(&status));
  if (HAVE_STATUS) {
    MPI_Get_count(&status, MPI_INT, &got);
  } else {
    got = 3;
  }
  check(rank, got == 3 && theirs[0] == peer * 100 && theirs[2] == peer * 100 + 2 && theirs[3] == -1,
        "MPI_Sendrecv");

  /* Isend, Irecv (any source) and Wait: one value from rank 0 to rank 1, tag 3. */
  int single = rank == 0 ? 33 : 0;
  if (rank == 0) {
    MPI_Isend(&single, 1, MPI_INT, peer, 3, MPI_COMM_WORLD, &request);
  } else {
    MPI_Irecv(&single, 1, MPI_INT, MPI_ANY_SOURCE, 3, MPI_COMM_WORLD, &request);
  }
  MPI_Wait(&request, STATUS(&status));
  check(rank, single == 33 && request == MPI_REQUEST_NULL, "MPI_Isend/MPI_Irecv/MPI_Wait");

  /* Probe, Iprobe, then Irecv and Test; the sender tests with Testall. Tag 5. */
  if (rank == 0) {
    single = 55;
    MPI_Isend(&single, 1, MPI_INT, peer, 5, MPI_COMM_WORLD, &request);
    int flag = 0;
    for (MPI_Testall(1, &request, &flag, STATUSES(statuses)); !flag;
         MPI_Testall(1, &request, &flag, STATUSES(statuses))) {
      pause_briefly();
    }
    check(rank, request == MPI_REQUEST_NULL, "MPI_Testall");
  } else {
    int flag = 0;
    MPI_Probe(MPI_ANY_SOURCE, 5, MPI_COMM_WORLD, STATUS(&status));
    check(rank, !HAVE_STATUS || (status.MPI_SOURCE == 0 && status.MPI_TAG == 5), "MPI_Probe");
    MPI_Iprobe(0, 5, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
    check(rank, flag == 1, "MPI_Iprobe");
    MPI_Irecv(&single, 1, MPI_INT, 0, 5, MPI_COMM_WORLD, &request);
    test_until_done(&request, STATUS(&status));
    check(rank, single == 55, "MPI_Test");
  }

  /* Waitall over two requests, tags 6 and 7. */
  int two[2] = {rank == 0 ? 6 : 0, rank == 0 ? 7 : 0};
  MPI_Request requests[2];
  for (int i = 0; i < 2; ++i) {
    if (rank == 0) {
      MPI_Isend(&two[i], 1, MPI_INT, peer, 6 + i, MPI_COMM_WORLD, &requests[i]);
    } else {
      MPI_Irecv(&two[i], 1, MPI_INT, peer, 6 + i, MPI_COMM_WORLD, &requests[i]);
    }
  }
  MPI_Waitall(2, requests, STATUSES(statuses));
  check(rank, two[0] == 6 && two[1] == 7, "MPI_Waitall");

  /* Waitany over one request, tag 8. */
  int index = -1;
  single = rank == 0 ? 88 : 0;
  if (rank == 0) {
    MPI_Isend(&single, 1, MPI_INT, peer, 8, MPI_COMM_WORLD, &request);
  } else {
    MPI_Irecv(&single, 1, MPI_INT, peer, 8, MPI_COMM_WORLD, &request);
  }
  MPI_Waitany(1, &request, &index, STATUS(&status));
  check(rank, index == 0 && single == 88, "MPI_Waitany");

  /* Testany on the sender, a plain Recv on the receiver; tag 9. */
  single = rank == 0 ? 99 : 0;
  if (rank == 0) {
    int flag = 0;
    MPI_Isend(&single, 1, MPI_INT, peer, 9, MPI_COMM_WORLD, &request);
    for (MPI_Testany(1, &request, &index, &flag, STATUS(&status)); !flag;
         MPI_Testany(1, &request, &index, &flag, STATUS(&status))) {
      pause_briefly();
    }
    check(rank, index == 0, "MPI_Testany");
  } else {
    MPI_Recv(&single, 1, MPI_INT, 0, 9, MPI_COMM_WORLD, STATUS(&status));
    check(rank, single == 99, "MPI_Recv after MPI_Testany");
  }

  /* Bcast from rank 1. */
  int broadcast = rank == 1 ? 42 : 0;
  MPI_Bcast(&broadcast, 1, MPI_INT, 1, MPI_COMM_WORLD);
  check(rank, broadcast == 42, "MPI_Bcast");

  /* Reduce to rank 0: 10 + 20. */
  int term = (rank + 1) * 10;
  int sum = 0;
  MPI_Reduce(&term, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
  check(rank, rank != 0 || sum == 30, "MPI_Reduce");

  /* Allreduce of two values on the unnamed communicator: (1 + 2, 2 + 4). */
  int terms[2] = {rank + 1, 2 * (rank + 1)};
  int sums[2] = {0, 0};
  MPI_Allreduce(terms, sums, 2, MPI_INT, MPI_SUM, unnamed);
  check(rank, sums[0] == 3 && sums[1] == 6, "MPI_Allreduce");

  /* Gather to rank 0, which gathers in place. */
  int gathered[2] = {rank == 0 ? 1000 : -1, -1};
  int contribution = 1000 + rank;
  if (rank == 0) {
    MPI_Gather(MPI_IN_PLACE, 1, MPI_INT, gathered, 1, MPI_INT, 0, MPI_COMM_WORLD);
    check(rank, gathered[0] == 1000 && gathered[1] == 1001, "MPI_Gather");
  } else {
    MPI_Gather(&contribution, 1, MPI_INT, NULL, 0, MPI_INT, 0, MPI_COMM_WORLD);
  }

  /* Scatter from rank 1. */
  int pieces[2] = {500, 501};
  int piece = -1;
  MPI_Scatter(pieces, 1, MPI_INT, &piece, 1, MPI_INT, 1, MPI_COMM_WORLD);
  check(rank, piece == 500 + rank, "MPI_Scatter");

  /* Allgather and Alltoall of one value per rank. */
  int everyone[2] = {-1, -1};
  MPI_Allgather(&contribution, 1, MPI_INT, everyone, 1, MPI_INT, MPI_COMM_WORLD);
  check(rank, everyone[0] == 1000 && everyone[1] == 1001, "MPI_Allgather");
  int outgoing[2] = {rank * 10, rank * 10 + 1};
  int incoming[2] = {-1, -1};
  MPI_Alltoall(outgoing, 1, MPI_INT, incoming, 1, MPI_INT, MPI_COMM_WORLD);
  check(rank, incoming[0] == rank && incoming[1] == 10 + rank, "MPI_Alltoall");

  MPI_Barrier(named);
  MPI_Comm_free(&named);
  MPI_Comm_free(&unnamed);
  MPI_Type_free(&pair_type);
  printf("rank %d: %d failures\n", rank, failures);
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
