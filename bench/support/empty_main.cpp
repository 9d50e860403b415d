// The floor of the orlctl start-up benchmark: a program that does nothing, linked like orlctl
// (the library and its dependencies are loaded and relocated, nothing runs).
int main() {
    return 0;
}
