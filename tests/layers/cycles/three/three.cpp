// One of three files that call each other round: one, two, three, one.
int three(int n);
int one(int n);
int three(int n) { return n > 0 ? one(n - 1) : 0; }
