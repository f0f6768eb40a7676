#pragma once

#include <string>

namespace korvane::desktop {

// A system error as users and logs see it: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace korvane::desktop
