// Placeholder so the plugin library has a translation unit until its modules land.
namespace quorvi::plugin { void placeholder() {} }
