// The operating system's error numbers and their texts: errno and strerror on
// Unix, the thread's last error and the system message table on Windows. One
// implementation per OS in unix/ and windows/.
#pragma once

#include <string>

namespace vexa::sys {

// The calling thread's last operating-system error number.
unsigned lastSystemErrorNumber();
// Sets it (tests, and code that must preserve it across other calls).
void setLastSystemErrorNumber(unsigned number);

// The system's message for `number` on one line, without trailing white
// space; false (and `text` untouched) when the system has none.
bool systemErrorText(unsigned number, std::string &text);

// The name and message texts of the system error category.
const char *systemCategoryName();
std::string systemCategoryMessage(int value);

} // namespace vexa::sys
