// One of three files that call each other round: one, two, three, one.
int two(int n);
int three(int n);
int two(int n) { return n > 0 ? three(n - 1) : 0; }
