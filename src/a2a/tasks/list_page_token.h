// Where a ListTasks page ended, and the opaque page token that carries it to the next request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// A place in ListTasks' newest-first order: the status time stamp and line position of the
// page's last task as it was listed. It stays a place when that task changes or leaves the
// filters, so the next page neither repeats nor skips the tasks not yet reached.
struct A2aListCursor {
  std::string timestamp;
  std::uint64_t position = 0;  // later lines are greater
  std::string id;
};

// A task at (timestamp, position) is on a later page than the cursor.
bool comes_after_cursor(std::string_view timestamp, std::uint64_t position,
                        const A2aListCursor& cursor);

// `filters` names the listing the token belongs to; a token is taken back only for the same one.
std::string encode_list_page_token(const A2aListCursor& cursor, std::string_view filters);
// None for text that is not a token of this form, was altered, or belongs to other filters.
std::optional<A2aListCursor> decode_list_page_token(std::string_view token,
                                                    std::string_view filters);

}  // namespace tamrel
