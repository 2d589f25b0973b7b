// Process entry of the Vestrel server.
int main() { return 0; }
