inline int &ticketBox() {
  static int tickets = 0;
  return tickets;
}

inline int nextTicket() { return ++ticketBox(); }

template <class T> T twice(T value) { return value * 2; }
template <class T> T largest(T a, T b) { return a < b ? b : a; }

int *otherTicketBox();
