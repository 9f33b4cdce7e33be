/* An MPI job for the interception library's tests: two ranks make a call of every family
 * the library wraps beyond mpi_calls's, and check each call's result, so that a wrapper
 * that passes an argument on wrongly shows up as a wrong result or an MPI error. Exit
 * status 0 when all went well, 1 if not.
 *
 *   mpirun -np 2 mpi_families [file]      (the file MPI-IO makes and deletes, in the
 *                                          working directory by default)
 *
 * The calls, in this order, on both ranks: MPI_Comm_split, MPI_Cart_create,
 * MPI_Neighbor_allgather, MPI_Ineighbor_alltoall and MPI_Wait, MPI_Sendrecv_replace,
 * MPI_Send_init, MPI_Recv_init, MPI_Startall, MPI_Waitsome (until both completed),
 * MPI_Request_free twice, MPI_Issend or MPI_Improbe/MPI_Imrecv, MPI_Testsome until done,
 * MPI_Reduce_scatter_block, MPI_Scan, MPI_Exscan, MPI_Allgatherv, MPI_Alltoallw,
 * MPI_Iallreduce and MPI_Waitany, MPI_Win_allocate, MPI_Win_fence, MPI_Put, MPI_Win_fence,
 * MPI_Win_lock, MPI_Get, MPI_Win_flush, MPI_Win_unlock, MPI_Win_free, MPI_File_open,
 * MPI_File_write_at_all, MPI_File_sync, MPI_Barrier, MPI_File_sync, MPI_File_read_at_all,
 * MPI_File_close, MPI_Comm_free twice. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures = 0;

/* Between two tests that found nothing: the node's ranks trace a hundred calls a second
 * together, and the tests expect every call after these. */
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

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 2) {
    if (rank == 0) fprintf(stderr, "mpi_families needs exactly 2 ranks\n");
    MPI_Finalize();
    return 1;
  }
  const int peer = 1 - rank;
  const char *file = argc > 1 ? argv[1] : "mpi_families.data";

  /* Communicators: a split that keeps both ranks (in reverse order), a periodic ring. */
  MPI_Comm split, ring;
  MPI_Comm_split(MPI_COMM_WORLD, 0, -rank, &split);
  int split_rank = -1;
  MPI_Comm_rank(split, &split_rank);
  check(rank, split_rank == peer, "MPI_Comm_split");
  int dims[1] = {2}, periods[1] = {1};
  MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &ring);

  /* Neighbourhood collectives on the ring: both neighbours are the peer. */
  int mine = 100 + rank, theirs[2] = {-1, -1};
  MPI_Neighbor_allgather(&mine, 1, MPI_INT, theirs, 1, MPI_INT, ring);
  check(rank, theirs[0] == 100 + peer && theirs[1] == 100 + peer, "MPI_Neighbor_allgather");
  int out2[2] = {rank * 10, rank * 10 + 1}, in2[2] = {-1, -1};
  MPI_Request request;
  MPI_Ineighbor_alltoall(out2, 1, MPI_INT, in2, 1, MPI_INT, ring, &request);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  /* Both neighbours are the peer: its two values, in the order its ring gives them. */
  check(rank, in2[0] + in2[1] == 20 * peer + 1 && (in2[0] == peer * 10 || in2[1] == peer * 10),
        "MPI_Ineighbor_alltoall");

  /* Sendrecv_replace: the values trade places. */
  int value = rank;
  MPI_Status status;
  MPI_Sendrecv_replace(&value, 1, MPI_INT, peer, 11, peer, 11, MPI_COMM_WORLD, &status);
  check(rank, value == peer && status.MPI_SOURCE == peer, "MPI_Sendrecv_replace");

  /* Persistent point-to-point, started together, completed by Waitsome. */
  int send_value = 200 + rank, recv_value = -1;
  MPI_Request persistent[2];
  MPI_Send_init(&send_value, 1, MPI_INT, peer, 12, MPI_COMM_WORLD, &persistent[0]);
  MPI_Recv_init(&recv_value, 1, MPI_INT, peer, 12, MPI_COMM_WORLD, &persistent[1]);
  MPI_Startall(2, persistent);
  int done = 0, outcount = 0, indices[2];
  while (done < 2) {
    MPI_Waitsome(2, persistent, &outcount, indices, MPI_STATUSES_IGNORE);
    if (outcount == MPI_UNDEFINED) break;
    done += outcount;
  }
  check(rank, done == 2 && recv_value == 200 + peer, "MPI_Startall/MPI_Waitsome");
  MPI_Request_free(&persistent[0]);
  MPI_Request_free(&persistent[1]);

  /* Matched probes: rank 0 sends synchronously, rank 1 probes and receives the message. */
  int got = -1;
  if (rank == 0) {
    int sent = 7;
    MPI_Issend(&sent, 1, MPI_INT, 1, 13, MPI_COMM_WORLD, &request);
    int flag = 0;
    while (!flag) {
      int completed = 0;
      MPI_Testsome(1, &request, &completed, indices, MPI_STATUSES_IGNORE);
      flag = completed == 1;
      if (!flag) pause_briefly();
    }
  } else {
    int flag = 0;
    MPI_Message message;
    for (MPI_Improbe(0, 13, MPI_COMM_WORLD, &flag, &message, &status); !flag;
         MPI_Improbe(0, 13, MPI_COMM_WORLD, &flag, &message, &status)) {
      pause_briefly();
    }
    MPI_Imrecv(&got, 1, MPI_INT, &message, &request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    check(rank, got == 7, "MPI_Improbe/MPI_Imrecv");
  }

  /* Reductions and their scans. */
  int terms[2] = {rank + 1, 10 * (rank + 1)}, block = -1;
  MPI_Reduce_scatter_block(terms, &block, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(rank, block == (rank == 0 ? 3 : 30), "MPI_Reduce_scatter_block");
  int prefix = -1;
  MPI_Scan(&terms[0], &prefix, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(rank, prefix == (rank == 0 ? 1 : 3), "MPI_Scan");
  int before = -1;
  MPI_Exscan(&terms[0], &before, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  check(rank, rank == 0 || before == 1, "MPI_Exscan");

  /* v and w forms. */
  int counts[2] = {1, 2}, displs[2] = {0, 1}, gathered[3] = {-1, -1, -1};
  int contribution[2] = {rank * 5, rank * 5 + 1};
  MPI_Allgatherv(contribution, counts[rank], MPI_INT, gathered, counts, displs, MPI_INT, MPI_COMM_WORLD);
  check(rank, gathered[0] == 0 && gathered[1] == 5 && gathered[2] == 6, "MPI_Allgatherv");
  int ones[2] = {1, 1}, bytes[2] = {0, sizeof(int)};
  MPI_Datatype types[2] = {MPI_INT, MPI_INT};
  int wout[2] = {rank * 2, rank * 2 + 1}, win2[2] = {-1, -1};
  MPI_Alltoallw(wout, ones, bytes, types, win2, ones, bytes, types, MPI_COMM_WORLD);
  check(rank, win2[0] == rank && win2[1] == 2 + rank, "MPI_Alltoallw");

  /* A nonblocking reduction completed by Waitany. */
  int total = -1, index = -1;
  MPI_Iallreduce(&terms[0], &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &request);
  MPI_Waitany(1, &request, &index, MPI_STATUS_IGNORE);
  check(rank, total == 3 && index == 0, "MPI_Iallreduce/MPI_Waitany");

  /* One-sided: a fence epoch and a passive-target one. Only that the calls succeed is
   * checked: what a direct load of the window's memory sees differs between MPIs. */
  int *base = NULL;
  MPI_Win win;
  int rc = MPI_Win_allocate(sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &base, &win);
  rc |= MPI_Win_fence(0, win);
  int put = 300 + rank;
  rc |= MPI_Put(&put, 1, MPI_INT, peer, 0, 1, MPI_INT, win);
  rc |= MPI_Win_fence(0, win);
  int fetched = -1;
  rc |= MPI_Win_lock(MPI_LOCK_SHARED, peer, 0, win);
  rc |= MPI_Get(&fetched, 1, MPI_INT, peer, 0, 1, MPI_INT, win);
  rc |= MPI_Win_flush(peer, win);
  rc |= MPI_Win_unlock(peer, win);
  rc |= MPI_Win_free(&win);
  check(rank, rc == MPI_SUCCESS, "one-sided calls");

  /* Parallel I/O, collectively: each rank writes its int at its place and reads the other's. */
  MPI_File fh;
  if (MPI_File_open(MPI_COMM_WORLD, file, MPI_MODE_CREATE | MPI_MODE_RDWR | MPI_MODE_DELETE_ON_CLOSE, MPI_INFO_NULL,
                    &fh) != MPI_SUCCESS) {
    check(rank, 0, "MPI_File_open");
  } else {
    int written = 400 + rank, read = -1;
    MPI_File_write_at_all(fh, (MPI_Offset)(rank * sizeof(int)), &written, 1, MPI_INT, MPI_STATUS_IGNORE);
    /* What the other rank wrote is seen after a sync, a barrier and a sync. */
    MPI_File_sync(fh);
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_File_sync(fh);
    MPI_File_read_at_all(fh, (MPI_Offset)(peer * sizeof(int)), &read, 1, MPI_INT, MPI_STATUS_IGNORE);
    check(rank, read == 400 + peer, "MPI_File_write_at_all/MPI_File_read_at_all");
    MPI_File_close(&fh);
  }

  MPI_Comm_free(&ring);
  MPI_Comm_free(&split);
  printf("rank %d: %d failures\n", rank, failures);
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
