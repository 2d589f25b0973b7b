# Shared by the scripts that start a server of their own on loopback. Sourced, not run.

# A TCP port on 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
