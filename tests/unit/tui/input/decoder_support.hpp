#pragma once
// Events written as one line for the decoder's tables: keys by their notation, "(repeat)" after an
// auto-repeat, a paste as paste[...] ("+cut" when truncated), separated by spaces.

#include <string>
#include <variant>
#include <vector>

#include "tui/input/key.hpp"
#include "tui/input/notation.hpp"

namespace kestrix::tui::test {

inline std::string describe(const std::vector<InputEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ' ';
        if (const auto* k = std::get_if<KeyEvent>(&e)) {
            out += key_name(k->key);
            if (k->repeat) out += "(repeat)";
        } else {
            const auto& p = std::get<PasteEvent>(e);
            out += "paste[" + p.text + "]";
            if (p.truncated) out += "+cut";
        }
    }
    return out;
}

}  // namespace kestrix::tui::test
