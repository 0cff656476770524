#pragma once

namespace tarnis {

// Why a transfer failed, in a form the window can explain in the user's language; the transfer's
// error text says it in full.
enum class FetchFailure { None, HttpStatus, Unreachable, TimedOut, Other };

struct FetchProblem {
    FetchFailure kind = FetchFailure::None;
    // The status of the final response when the server answered outside 200-299.
    int http_status = 0;
};

} // namespace tarnis
