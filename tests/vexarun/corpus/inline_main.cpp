// Inline functions and templates defined in a header and used by two
// objects: one copy wins, and its function-local static is shared.
#include <cstdio>

#include "inline_shared.h"

int countFromOther();

int main() {
  int mine = nextTicket();
  int other = countFromOther();
  std::printf("tickets %d then %d, twice %d\n", mine, other, twice(21));
  std::printf("largest %d, same address %s\n", largest(3, 8),
              &ticketBox() == otherTicketBox() ? "yes" : "no");
  return 0;
}
