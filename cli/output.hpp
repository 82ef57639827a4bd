#pragma once
// The output pair every command writes through: results to `out`, progress and errors to `err`.
// The binary passes its checked standard output and std::cerr; tests pass string streams.

#include <ostream>

namespace kestrix::cli {

struct Output {
    std::ostream& out;
    std::ostream& err;
};

}  // namespace kestrix::cli
