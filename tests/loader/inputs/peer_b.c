/* The second of two objects: calls into the first and reads its data. */
extern int peer_a_scale(int);
extern int peer_a_offset;
int peer_b_combined(int x) { return peer_a_scale(x) + peer_a_offset; }
