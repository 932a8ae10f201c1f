/* The first of two objects: defines what the second one calls. */
static int scale = 3;
int peer_a_scale(int x) { return x * scale; }
int peer_a_offset = 1000;
