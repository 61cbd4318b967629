// A client for the caller lookup tests: connects to 127.0.0.1:<port>, sends one byte (the system
// names a socket's owner once it has sent from its process), then
//   hold: waits until the server closes the connection;
//   leave: exits at once, its end left to the system.
// Exit code 0 on success, 2 on a bad command line, 3 when the connection fails.
// Winsock before the rest of the system headers.
#include <winsock2.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int port = std::atoi(argv[1]);
  const bool hold = std::strcmp(argv[2], "hold") == 0;
  if (port <= 0 || port > 65535 || (!hold && std::strcmp(argv[2], "leave") != 0)) return 2;

  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (client == INVALID_SOCKET) return 3;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<u_short>(port));
  if (::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) return 3;
  if (::send(client, "x", 1, 0) != 1) return 3;
  if (hold) {
    char byte;
    while (::recv(client, &byte, 1, 0) > 0) {
    }
    ::closesocket(client);
  }
  return 0;
}
