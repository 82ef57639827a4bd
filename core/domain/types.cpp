/*
 * Gives each locate status its fixed word, as a view of a literal that never expires.
 */
#include "core/domain/types.hpp"

namespace kestrix {

std::string_view to_string(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
    }
    // Reached only by a value outside the enumerators, such as a bad cast.
    return "Pending";
}

}  // namespace kestrix
