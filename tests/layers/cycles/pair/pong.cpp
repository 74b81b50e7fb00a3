// Two files that call each other.
int pong(int n);
int ping(int n);
int pong(int n) { return n > 0 ? ping(n - 1) : 1; }
