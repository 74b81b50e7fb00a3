// Two files that call each other.
int ping(int n);
int pong(int n);
int ping(int n) { return n > 0 ? pong(n - 1) : 0; }
