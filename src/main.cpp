// Entry point; the command table arrives with the dispatcher.
int main() { return 2; }
