// Enumerations of the table-service value model. Their numbers equal those of the like-named
// protocol enumerations; converting checks the range (LODOProtocolBuilder). The model stores any
// number it is given.
#pragma once

#include <cstdint>

namespace torrimo::cellvane {

enum PrimaryKeyType : int32_t { PKT_INTEGER = 1, PKT_STRING = 2, PKT_BINARY = 3 };

enum PrimaryKeyOption : int32_t { AUTO_INCREMENT = 1 };

// The null value of the reader carries the number 5, which has no enumerator.
enum ColumnType : int32_t {
    CT_STRING = 0,
    CT_INTEGER = 1,
    CT_BINARY = 2,
    CT_BOOLEAN = 3,
    CT_DOUBLE = 4
};
inline constexpr int32_t kColumnTypeNull = 5;

enum DefinedColumnType : int32_t {
    DCT_INTEGER = 1,
    DCT_DOUBLE = 2,
    DCT_BOOLEAN = 3,
    DCT_STRING = 4,
    DCT_BLOB = 7
};

enum BloomFilterType : int32_t { NONE = 1, CELL = 2, ROW = 3 };

enum IndexType : int32_t { IT_GLOBAL_INDEX = 0, IT_LOCAL_INDEX = 1 };

enum IndexUpdateMode : int32_t { IUM_ASYNC_INDEX = 0, IUM_SYNC_INDEX = 1 };

enum AggFunctionType : int32_t {
    COUNT_ROW_FUNC = 1,
    COUNT_COLUMN_FUNC = 2,
    MIN_FUNC = 3,
    MAX_FUNC = 4,
    SUM_FUNC = 5
};

enum GroupByFunctionType : int32_t { GROUP_BY_COLUMN_NAME = 1 };

enum TableStatus : int32_t { ACTIVE = 1, INACTIVE = 2, LOADING = 3, UNLOADING = 4, UPDATING = 5 };

enum RowExistenceExpectation : int32_t { IGNORE = 0, EXPECT_EXIST = 1, EXPECT_NOT_EXIST = 2 };

enum ColumnConditionType : int32_t { SINGLE_COLUMN_CONDITION = 1, COMPOSITE_COLUMN_CONDITION = 2 };

enum ReturnType : int32_t { RT_NONE = 0, RT_PK = 1, RT_AFTER_MODIFY = 2 };

}  // namespace torrimo::cellvane
