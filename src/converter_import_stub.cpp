// Stand-in for the converter's strict node import until the converter lands; removed
// when it does.
#include <string>
#include <string_view>

#include "result.hpp"

namespace quorvi::converter {
Result<std::string> convert_import_nodes(std::string_view) { return fail("未找到可导入的节点"); }
}  // namespace quorvi::converter
