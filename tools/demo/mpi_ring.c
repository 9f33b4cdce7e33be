/* A ring of messages: a token travels from rank 0 through every rank and back,
 * lap after lap, and every rank prints each hop it sees.
 *
 *   mpirun -np 4 mpi_ring [laps [deadlock]]      (laps defaults to 3)
 *   mpirun.mpich -np 4 mpich/mpi_ring ...         (the same, built with MPICH)
 *
 * The receive sits in pass_token() so that a debugger can stop every rank on
 * it ("b pass_token") and watch the token go round.
 *
 * With "deadlock" the job then hangs on purpose, the classic way: ranks 0 and 1
 * both receive from each other before either sends (in receive_first()), and
 * every other rank waits in a barrier that those two never reach. End it with a
 * signal. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

enum { TOKEN_TAG = 17, DEADLOCK_TAG = 99, DEFAULT_LAPS = 3 };

/* Waits for the token from the left neighbour and reports the hop. */
static int pass_token(int rank, int left) {
  int token = -1;
  MPI_Recv(&token, 1, MPI_INT, left, TOKEN_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  printf("rank %d received token %d from rank %d\n", rank, token, left);
  fflush(stdout);
  return token;
}

/* Waits for a message that the peer, itself waiting here, never sends. */
static void receive_first(int rank, int peer) {
  int value = -1;
  printf("rank %d waits for rank %d before it sends\n", rank, peer);
  fflush(stdout);
  MPI_Recv(&value, 1, MPI_INT, peer, DEADLOCK_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Send(&value, 1, MPI_INT, peer, DEADLOCK_TAG, MPI_COMM_WORLD);
}

static int parse_laps(int argc, char **argv) {
  if (argc < 2) return DEFAULT_LAPS;
  char *end = NULL;
  long laps = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || laps < 1 || laps > 1000000) return -1;
  return (int)laps;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  int laps = parse_laps(argc, argv);
  int deadlock = argc > 2 && strcmp(argv[2], "deadlock") == 0;
  if (laps < 0 || argc > 3 || (argc == 3 && !deadlock)) {
    if (rank == 0) fprintf(stderr, "usage: mpi_ring [laps [deadlock]], laps a whole number from 1 to 1000000\n");
    MPI_Finalize();
    return 2;
  }

  int left = (rank + size - 1) % size;
  int right = (rank + 1) % size;
  int token = 0;
  for (int lap = 0; lap < laps; ++lap) {
    if (rank == 0) {
      /* Rank 0 starts each lap and ends it when the token comes back. */
      MPI_Send(&token, 1, MPI_INT, right, TOKEN_TAG, MPI_COMM_WORLD);
      token = pass_token(rank, left) + 1;
    } else {
      token = pass_token(rank, left) + 1;
      MPI_Send(&token, 1, MPI_INT, right, TOKEN_TAG, MPI_COMM_WORLD);
    }
  }

  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) printf("ring of %d ranks done after %d laps\n", size, laps);
  fflush(stdout);
  if (deadlock) {
    if (rank < 2 && size > 1) receive_first(rank, 1 - rank);
    MPI_Barrier(MPI_COMM_WORLD);
  }
  MPI_Finalize();
  return 0;
}
