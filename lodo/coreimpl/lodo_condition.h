// Write conditions and column conditions of the table service. A Condition goes with every row
// change (row existence and, optionally, a column condition); a column condition is also the
// filter of a read. The classes check nothing when set: ranges are checked, and the filter
// messages built, when a request is serialised. Column conditions are shared, never copied.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "lodo/coreimpl/lodo_enums.h"
#include "lodo/coreimpl/lodo_value.h"

namespace torrimo::cellvane {

class ColumnCondition {
  public:
    virtual ~ColumnCondition() = default;
    virtual ColumnConditionType GetColumnConditionType() const = 0;
    // The serialised filter message of this condition, not yet wrapped in a Filter envelope.
    virtual std::string Serialize() const = 0;
};

class SingleColumnCondition : public ColumnCondition {
  public:
    enum CompareOperator : int32_t {
        EQUAL = 1,
        NOT_EQUAL = 2,
        GREATER_THAN = 3,
        GREATER_EQUAL = 4,
        LESS_THAN = 5,
        LESS_EQUAL = 6
    };

    SingleColumnCondition(const std::string& columnName, CompareOperator op,
                          const ColumnValue& value)
        : mColumnName(columnName), mOperator(op), mColumnValue(value) {}

    const std::string& GetColumnName() const { return mColumnName; }
    void SetColumnName(const std::string& name) { mColumnName = name; }
    CompareOperator GetCompareOperator() const { return mOperator; }
    void SetCompareOperator(CompareOperator op) { mOperator = op; }
    const ColumnValue& GetColumnValue() const { return mColumnValue; }
    void SetColumnValue(const ColumnValue& value) { mColumnValue = value; }
    bool GetPassIfMissing() const { return mPassIfMissing; }
    void SetPassIfMissing(bool v) { mPassIfMissing = v; }
    bool GetLatestVersionsOnly() const { return mLatestVersionsOnly; }
    void SetLatestVersionsOnly(bool v) { mLatestVersionsOnly = v; }

    ColumnConditionType GetColumnConditionType() const override { return SINGLE_COLUMN_CONDITION; }
    std::string Serialize() const override;

  private:
    std::string mColumnName;
    CompareOperator mOperator;
    ColumnValue mColumnValue;
    bool mPassIfMissing = true;
    bool mLatestVersionsOnly = true;
};

class CompositeColumnCondition : public ColumnCondition {
  public:
    enum LogicOperator : int32_t { NOT = 1, AND = 2, OR = 3 };

    explicit CompositeColumnCondition(LogicOperator op) : mOperator(op) {}

    LogicOperator GetLogicOperator() const { return mOperator; }
    void SetLogicOperator(LogicOperator op) { mOperator = op; }
    // Appends without checks; a null pointer or a composite that contains itself is refused
    // when the condition is serialised.
    void AddColumnCondition(const std::shared_ptr<ColumnCondition>& condition) {
        mSubConditions.push_back(condition);
    }
    const std::list<std::shared_ptr<ColumnCondition>>& GetSubConditions() const {
        return mSubConditions;
    }

    ColumnConditionType GetColumnConditionType() const override {
        return COMPOSITE_COLUMN_CONDITION;
    }
    std::string Serialize() const override;

  private:
    LogicOperator mOperator;
    std::list<std::shared_ptr<ColumnCondition>> mSubConditions;
};

class Condition {
  public:
    Condition() = default;
    explicit Condition(RowExistenceExpectation expectation) : mRowCondition(expectation) {}
    Condition(RowExistenceExpectation expectation,
              const std::shared_ptr<ColumnCondition>& columnCondition)
        : mRowCondition(expectation), mColumnCondition(columnCondition) {}

    void SetRowCondition(RowExistenceExpectation expectation) { mRowCondition = expectation; }
    RowExistenceExpectation GetRowCondition() const { return mRowCondition; }
    // An empty pointer means no column condition.
    void SetColumnCondition(const std::shared_ptr<ColumnCondition>& condition) {
        mColumnCondition = condition;
    }
    const std::shared_ptr<ColumnCondition>& GetColumnCondition() const { return mColumnCondition; }

  private:
    RowExistenceExpectation mRowCondition = IGNORE;
    std::shared_ptr<ColumnCondition> mColumnCondition;
};

}  // namespace torrimo::cellvane
