// The system's declarations for socket addresses and name lookup
// (sockaddr_in, sockaddr_in6, addrinfo, getaddrinfo, getnameinfo,
// freeaddrinfo, inet_ntop), for the code that builds and reads addresses.

#ifndef PLATFORM_NETSYS_H
#define PLATFORM_NETSYS_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#endif
