// Small process services exported to the engine: SHA-1, byte hashing and the
// float test, the poison value, CPU feature flags, constant tables and the
// LZ4 wrapper (with LZ4's own block API exported under its names).
#pragma once

#include "services/Compression.h"
#include "services/ConstantTables.h"
#include "services/CpuFlags.h"
#include "services/Hashing.h"
#include "services/PoisonValue.h"
#include "services/SHA1.h"
