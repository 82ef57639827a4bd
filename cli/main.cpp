// Entry point; the command line arrives with the front end.
#include <cstdio>

int main() {
    std::fputs("Tallowin Trader CLI\n", stderr);
    return 2;
}
