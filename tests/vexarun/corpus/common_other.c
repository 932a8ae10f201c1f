int shared_counter;
int shared_table[16];
int with_value = 77;

void bump_from_other(int times) {
  for (int i = 0; i < times; ++i) {
    ++shared_counter;
    shared_table[i] += 1;
  }
}
