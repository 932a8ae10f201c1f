#include "inline_shared.h"

int countFromOther() { return nextTicket() + largest(0, twice(0)); }

int *otherTicketBox() { return &ticketBox(); }
