/* The cost of small MPI calls, for the interception library's overhead benchmark
 * (bench/trovik_overhead.cc runs it with and without the library).
 *
 *   mpirun -np 2 mpi_pingpong [round_trips]      (defaults to 20000)
 *
 * Ranks 0 and 1 bounce one int back and forth (MPI_Send, MPI_Recv) round_trips
 * times, then every rank calls MPI_Barrier as often; each loop runs a tenth of its
 * length first as a warm-up. Every iteration is timed on its own, so that a single
 * stalled call shows in the longest one. Rank 0 prints one "key value" line per
 * figure, times in microseconds:
 *
 *   pingpong_us_per_call   a round trip over two (each rank makes two calls in one)
 *   pingpong_max_us        the longest round trip
 *   barrier_us_per_call    one barrier
 *   barrier_max_us         the longest barrier
 *   mpi_calls_per_rank     the sends, receives and barriers rank 0 made, warm-up included
 *
 * Ranks beyond the first two only take part in the barriers. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

enum { PING_TAG = 7, DEFAULT_ROUND_TRIPS = 20000 };

/* Times a loop: the total and the longest single iteration, in seconds. */
typedef struct {
  double total;
  double longest;
} Timing;

static long parse_round_trips(int argc, char **argv) {
  if (argc < 2) return DEFAULT_ROUND_TRIPS;
  char *end = NULL;
  long n = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || n < 10 || n > 100000000) return -1;
  return n;
}

/* Rank 0 sends and waits for the echo; rank 1 echoes. */
static Timing ping_pong(int rank, long round_trips) {
  Timing timing = {0.0, 0.0};
  int value = 0;
  double begin = MPI_Wtime();
  for (long i = 0; i < round_trips; ++i) {
    double start = MPI_Wtime();
    if (rank == 0) {
      MPI_Send(&value, 1, MPI_INT, 1, PING_TAG, MPI_COMM_WORLD);
      MPI_Recv(&value, 1, MPI_INT, 1, PING_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else if (rank == 1) {
      MPI_Recv(&value, 1, MPI_INT, 0, PING_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      ++value;
      MPI_Send(&value, 1, MPI_INT, 0, PING_TAG, MPI_COMM_WORLD);
    }
    double took = MPI_Wtime() - start;
    if (took > timing.longest) timing.longest = took;
  }
  timing.total = MPI_Wtime() - begin;
  return timing;
}

static Timing barriers(long count) {
  Timing timing = {0.0, 0.0};
  double begin = MPI_Wtime();
  for (long i = 0; i < count; ++i) {
    double start = MPI_Wtime();
    MPI_Barrier(MPI_COMM_WORLD);
    double took = MPI_Wtime() - start;
    if (took > timing.longest) timing.longest = took;
  }
  timing.total = MPI_Wtime() - begin;
  return timing;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  long round_trips = parse_round_trips(argc, argv);
  if (round_trips < 0 || argc > 2 || size < 2) {
    if (rank == 0) {
      fprintf(stderr, "usage: mpirun -np 2 mpi_pingpong [round_trips], round_trips a whole number "
                      "from 10 to 100000000, at least two ranks\n");
    }
    MPI_Finalize();
    return 2;
  }
  long warm_up = round_trips / 10;

  ping_pong(rank, warm_up);
  Timing pings = ping_pong(rank, round_trips);
  barriers(warm_up);
  Timing waits = barriers(round_trips);

  if (rank == 0) {
    printf("pingpong_us_per_call %.4f\n", pings.total / (double)round_trips / 2.0 * 1e6);
    printf("pingpong_max_us %.1f\n", pings.longest * 1e6);
    printf("barrier_us_per_call %.4f\n", waits.total / (double)round_trips * 1e6);
    printf("barrier_max_us %.1f\n", waits.longest * 1e6);
    printf("mpi_calls_per_rank %ld\n", (warm_up + round_trips) * 3);
    fflush(stdout);
  }
  MPI_Finalize();
  return 0;
}
