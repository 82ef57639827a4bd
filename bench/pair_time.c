// Whole-process wall time of two commands run in turn (A B A B ...), from spawn to reaping, with their
// outputs discarded. Prints the median of each and the median of the per-pair ratios A/B.
//   pair_time RUNS COMMAND_A... -- COMMAND_B...
// With PAIR_TIME_STDOUT=FILE set, each run's standard output is FILE instead, truncated first.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double run_once(char** argv) {
    const char* out = getenv("PAIR_TIME_STDOUT");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out && *out)
        posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
        fprintf(stderr, "cannot start %s\n", argv[0]);
        exit(1);
    }
    int status;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    posix_spawn_file_actions_destroy(&actions);
    return (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    // Subtracting and converting to int would turn a difference of 0.4 into 0, so two comparisons
    // give the sign instead.
    return (x > y) - (x < y);
}

// Sorts the caller's array in place, so its original order is lost.
static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: pair_time RUNS COMMAND_A... -- COMMAND_B...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    char** a = argv + 2;
    char** b = NULL;
    // The first "--" is overwritten with NULL, which ends A's argument list; any later one belongs
    // to B.
    for (char** p = a; *p; ++p)
        if (strcmp(*p, "--") == 0) {
            *p = NULL;
            b = p + 1;
            break;
        }
    if (runs < 1 || b == NULL || *b == NULL) return 2;
    double* ta = calloc((size_t)runs, sizeof(double));
    double* tb = calloc((size_t)runs, sizeof(double));
    double* ratio = calloc((size_t)runs, sizeof(double));
    for (int i = 0; i < 3; ++i) run_once(a), run_once(b);  // warm-up
    for (int i = 0; i < runs; ++i) {
        ta[i] = run_once(a);
        tb[i] = run_once(b);
        // Taken while both times still belong to the same pair, because median later sorts each
        // array separately.
        ratio[i] = ta[i] / tb[i];
    }
    printf("%.2f ms  vs  %.2f ms  median pair ratio %.2f\n", median(ta, runs), median(tb, runs), median(ratio, runs));
    return 0;
}
