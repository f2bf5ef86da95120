// File reading and JSON text quoting shared by the command-line tools.
#ifndef KAVRO_TOOLS_TOOL_IO_H
#define KAVRO_TOOLS_TOOL_IO_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

inline bool read_file(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  fclose(f);
  return true;
}

// s as a JSON string literal (null reads as empty).
inline std::string json_string(const char* s) {
  std::string out = "\"";
  for (const char* p = s ? s : ""; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

#endif  // KAVRO_TOOLS_TOOL_IO_H
