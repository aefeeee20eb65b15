// Wire format of the bot's remote-control protocol.
//
// Every packet in either direction is an 8-byte header (command code and data
// length, each unsigned 32-bit little-endian) followed by `length` data bytes,
// with no padding, trailer or checksum. After an agreed SSL upgrade the same
// packets travel inside the SSL stream.
//
// Header-only: used by the session library and by the bot simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct PacketHeader {
    uint32_t command;
    uint32_t length;
};

// Codes sent by the client.
enum : uint32_t {
    PKT_LOGIN = 0,
    PKT_POLL = 2,
    PKT_START_SSL = 3,
    PKT_DJ_LOGOUT = 16,
    PKT_DJ_LOGIN = 17,
    PKT_SHOW_REQ_TEXT = 19,
    PKT_REQUEST_SONG = 20,
    PKT_SHOW_DED_TEXT = 21,
    PKT_DO_SPAM = 32,
    PKT_DIE = 33,
    PKT_BROADCAST = 34,
    PKT_RESTART = 35,
    PKT_COUNT_ME_IN = 48,
    PKT_ADJ_FORCE_OFF = 49,
    PKT_ADJ_FORCE_ON = 50,
    PKT_ADJ_NEXT = 51,
    PKT_ADJ_RELOAD = 52,
};

// Codes sent by the bot. 19 means something else in this direction than in
// the other one, so the two sets are kept apart.
enum : uint32_t {
    PKT_LOGIN_ERROR = 0,
    PKT_LOGGED_IN = 1,
    // PKT_START_SSL (3) is also the bot's "yes" to an upgrade request.
    // PKT_DJ_LOGOUT (16) and PKT_DJ_LOGIN (17) are echoed back by the bot.
    PKT_INCOMING_REQUEST = 18,
    PKT_STREAM_STATUS = 19,
    PKT_MESSAGE_254 = 254,
    PKT_MESSAGE_255 = 255,
};

// Largest data length of one packet; 4096 itself is allowed.
constexpr uint32_t STUDIO_MAX_PACKET = 4096;
// Buffer used for the replies read during connect and login, and the room in
// which the login text is built (so the text may hold at most 1023 bytes).
constexpr size_t STUDIO_LOGIN_BUFFER = 1024;
// Fixed byte of every login text, between password and client name.
constexpr uint8_t LOGIN_MARK = 23;
// Separates the fields of the login text and the lines of a request.
constexpr uint8_t STUDIO_SEPARATOR = 0xFE;
// Stream status record: 128 title bytes, then current, peak and maximum
// listeners as signed 32-bit little-endian.
constexpr size_t STREAM_STATUS_SIZE = 140;
constexpr size_t STREAM_TITLE_SIZE = 128;

inline void StudioPutU32(unsigned char* out, uint32_t v)
{
    out[0] = (unsigned char)(v & 0xFF);
    out[1] = (unsigned char)((v >> 8) & 0xFF);
    out[2] = (unsigned char)((v >> 16) & 0xFF);
    out[3] = (unsigned char)((v >> 24) & 0xFF);
}

inline uint32_t StudioGetU32(const unsigned char* in)
{
    return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 24);
}

inline void PacketHeader_Encode(const PacketHeader& h, unsigned char out[8])
{
    StudioPutU32(out, h.command);
    StudioPutU32(out + 4, h.length);
}

inline PacketHeader PacketHeader_Decode(const unsigned char in[8])
{
    PacketHeader h;
    h.command = StudioGetU32(in);
    h.length = StudioGetU32(in + 4);
    return h;
}

// Builds the login text (user, 0xFE, password, 0xFE, LOGIN_MARK, 0xFE, client
// name; no NUL) into out. Returns its length, or -1 when it would not fit in
// size - 1 bytes, in which case out holds nothing of the credentials.
inline int Studio_BuildLoginText(unsigned char* out, size_t size, const char* user,
                                 const char* password, const char* client_name)
{
    size_t ul = strlen(user), pl = strlen(password), cl = strlen(client_name);
    size_t total = ul + 1 + pl + 1 + 1 + 1 + cl;
    if (size == 0 || total > size - 1)
        return -1;
    unsigned char* p = out;
    memcpy(p, user, ul);
    p += ul;
    *p++ = STUDIO_SEPARATOR;
    memcpy(p, password, pl);
    p += pl;
    *p++ = STUDIO_SEPARATOR;
    *p++ = LOGIN_MARK;
    *p++ = STUDIO_SEPARATOR;
    memcpy(p, client_name, cl);
    return (int)total;
}
