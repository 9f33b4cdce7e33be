/* Deadlocks of every family of MPI calls, for the interception library's tests: two
 * ranks that end up waiting for each other, each in a call of the family named, until
 * they are killed.
 *
 *   mpirun -np 2 mpi_deadlocks FAMILY
 *
 * FAMILY       rank 0 waits in                             rank 1 waits in
 * allgatherv   MPI_Allgatherv                              MPI_Recv from 0, tag 7
 * alltoallv    MPI_Alltoallv                               MPI_Recv from 0, tag 7
 * scan         MPI_Recv from 1, tag 7                      MPI_Scan
 * exscan       MPI_Recv from 1, tag 7                      MPI_Exscan
 * ibcast       MPI_Wait for its MPI_Ibcast of root 1       MPI_Recv from 0, tag 7
 * persistent   MPI_Wait for its MPI_Recv_init from 1, tag 5 (started) MPI_Recv from 0, tag 7
 * waitall      MPI_Waitall for MPI_Irecv from 1, tag 8, and from any, tag 9   MPI_Recv from 0, tag 7
 * probe        MPI_Probe from 1, tag 6                     MPI_Mprobe from 0, tag 6
 * fence        MPI_Win_fence on the window "halo"          MPI_Recv from 0, tag 7
 * finalize     MPI_Finalize                                MPI_Recv from 0, tag 7
 *
 * And one that is no deadlock: with "late", rank 0 sends tag 7 only after three seconds,
 * rank 1 waits for it in MPI_Recv meanwhile, and both end normally (exit status 0).
 *
 * Each rank prints "rank R waits" before the call it stays in. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void waits(int rank) {
  printf("rank %d waits\n", rank);
  fflush(stdout);
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const char *family = argc > 1 ? argv[1] : "";
  if (size != 2) {
    if (rank == 0) fprintf(stderr, "mpi_deadlocks needs exactly 2 ranks\n");
    MPI_Finalize();
    return 2;
  }
  int value = rank, got[2] = {0, 0}, counts[2] = {1, 1}, displs[2] = {0, 1};
  MPI_Status status;
  MPI_Win win = MPI_WIN_NULL;
  if (strcmp(family, "fence") == 0) {
    MPI_Win_create(got, sizeof got, sizeof got[0], MPI_INFO_NULL, MPI_COMM_WORLD, &win);
    MPI_Win_set_name(win, "halo");
    MPI_Win_fence(0, win);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  waits(rank);

  if (strcmp(family, "late") == 0) {
    if (rank == 0) {
      sleep(3);
      MPI_Send(&value, 1, MPI_INT, 1, 7, MPI_COMM_WORLD);
    } else {
      MPI_Recv(&value, 1, MPI_INT, 0, 7, MPI_COMM_WORLD, &status);
    }
    MPI_Finalize();
    return 0;
  }
  /* The rank that does not take part in the family's call waits for a message. */
  int rank_in_call = strcmp(family, "scan") == 0 || strcmp(family, "exscan") == 0 ? 1 : 0;
  if (rank != rank_in_call && strcmp(family, "probe") != 0) {
    MPI_Recv(&value, 1, MPI_INT, 1 - rank, 7, MPI_COMM_WORLD, &status);
  } else if (strcmp(family, "allgatherv") == 0) {
    MPI_Allgatherv(&value, 1, MPI_INT, got, counts, displs, MPI_INT, MPI_COMM_WORLD);
  } else if (strcmp(family, "alltoallv") == 0) {
    int out[2] = {rank, rank};
    MPI_Alltoallv(out, counts, displs, MPI_INT, got, counts, displs, MPI_INT, MPI_COMM_WORLD);
  } else if (strcmp(family, "scan") == 0) {
    MPI_Scan(&value, got, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  } else if (strcmp(family, "exscan") == 0) {
    MPI_Exscan(&value, got, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  } else if (strcmp(family, "ibcast") == 0) {
    MPI_Request request;
    MPI_Ibcast(&value, 1, MPI_INT, 1, MPI_COMM_WORLD, &request);
    MPI_Wait(&request, &status);
  } else if (strcmp(family, "persistent") == 0) {
    MPI_Request request;
    MPI_Recv_init(&value, 1, MPI_INT, 1, 5, MPI_COMM_WORLD, &request);
    MPI_Start(&request);
    MPI_Wait(&request, &status);
  } else if (strcmp(family, "waitall") == 0) {
    MPI_Request requests[2];
    MPI_Irecv(&got[0], 1, MPI_INT, 1, 8, MPI_COMM_WORLD, &requests[0]);
    MPI_Irecv(&got[1], 1, MPI_INT, MPI_ANY_SOURCE, 9, MPI_COMM_WORLD, &requests[1]);
    MPI_Waitall(2, requests, MPI_STATUSES_IGNORE);
  } else if (strcmp(family, "probe") == 0) {
    if (rank == 0) {
      MPI_Probe(1, 6, MPI_COMM_WORLD, &status);
    } else {
      MPI_Message message;
      MPI_Mprobe(0, 6, MPI_COMM_WORLD, &message, &status);
    }
  } else if (strcmp(family, "fence") == 0) {
    MPI_Win_fence(0, win);
  } else if (strcmp(family, "finalize") == 0) {
    MPI_Finalize();
    return 0;
  } else {
    if (rank == 0) fprintf(stderr, "mpi_deadlocks: no family %s\n", family);
  }
  MPI_Finalize();
  return 1;
}
