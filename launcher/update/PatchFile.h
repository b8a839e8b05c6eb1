#pragma once
// The patch file record: one file of an update, as the version check lists it and the download fetches it.
// Its size is part of the record layout the edition road shares: the same on 32 and 64 bits.
#include <cstdint>
#include <cstdio>
#include <string>

struct SPatchFile {
  char name[80];    // file name, may hold folder parts separated by '\'
  int32_t size;     // bytes; 0 = nothing to download
  char path[260];   // folder relative to the download root and the local root, '\' separated
  int32_t version;  // version of the update the file belongs to; part of its download address

  SPatchFile() : name{}, size(0), path{}, version(0) {}
  SPatchFile(const std::string& fileName, const std::string& folder, int32_t bytes, int32_t fileVersion)
      : SPatchFile() {
    std::snprintf(name, sizeof name, "%s", fileName.c_str());
    std::snprintf(path, sizeof path, "%s", folder.c_str());
    size = bytes;
    version = fileVersion;
  }
};
static_assert(sizeof(SPatchFile) == 348, "SPatchFile is a 348-byte record");
