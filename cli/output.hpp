#pragma once
// The output pair every command writes through: results to `out`, progress and errors to `err`.
// The binary passes its checked standard output and std::cerr; tests pass string streams.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrix::cli {

// Where a command's questions go when its output is not the process's own terminal (a session serving a
// command asks the terminal of the command that sent it).
class Asker {
public:
    virtual ~Asker() = default;
    // Whether someone can answer: the asking side's standard input is a terminal.
    virtual bool can_ask() const = 0;
    // Shows `question` where the answer is typed and returns the line typed, without its line end; nullopt
    // when no answer came (end of input, the asking side gone).
    virtual std::optional<std::string> ask(std::string_view question) = 0;
    // Checked right before anything is sent: nullopt while the asking side is still there to be told the
    // outcome, else why it may not be (one line). A command that has gone or given up gets nothing sent on
    // its behalf, whatever it confirmed before.
    virtual std::optional<std::string> gone() const = 0;
};

struct Output {
    std::ostream& out;
    std::ostream& err;
    Asker* asker = nullptr;  // none: questions go to `err` and are answered on standard input
};

}  // namespace kestrix::cli
