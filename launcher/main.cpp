// The executable's entry point. Until the launcher lands it only starts.
int main() { return 0; }
