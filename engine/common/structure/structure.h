#pragma once
// Option records: the generic tree (value.h), record descriptions (record.h), the option decoder
// (decoder.h) and the records' JSON form (marshal.h).

#include "common/structure/decoder.h"
#include "common/structure/marshal.h"
#include "common/structure/record.h"
#include "common/structure/value.h"
