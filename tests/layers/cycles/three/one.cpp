// One of three files that call each other round: one, two, three, one.
int one(int n);
int two(int n);
int one(int n) { return n > 0 ? two(n - 1) : 0; }
