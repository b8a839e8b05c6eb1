# Hash maps: header-only (concurrent_map.h, hash_map.h); the jobs that use them live in their own families.
