/*
 * Both column conditions serialise by handing themselves to LODOProtocolBuilder, which builds the
 * filter message and checks its enumeration ranges.
 */
#include "lodo/coreimpl/lodo_condition.h"

#include "lodo/coreimpl/lodo_protocol_builder.h"

namespace torrimo::cellvane {

std::string SingleColumnCondition::Serialize() const {
    return LODOProtocolBuilder::ToSingleCondition(this);
}

std::string CompositeColumnCondition::Serialize() const {
    return LODOProtocolBuilder::ToCompositeCondition(this);
}

}  // namespace torrimo::cellvane
