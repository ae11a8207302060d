// The names this library gives the parts of the documents it writes.
#pragma once

namespace OrvexInk::Format {

inline constexpr const char* Namespace = "http://www.w3.org/2003/InkML";
inline constexpr const char* ContextId = "pen";
inline constexpr const char* SourceId = "penSource";
inline constexpr const char* EraserBrushId = "eraser";
inline constexpr const char* PageAnnotation = "page";
inline constexpr const char* PenAnnotation = "pen";
inline constexpr const char* ToolAnnotation = "tool";
inline constexpr const char* EraserTool = "eraser";

} // namespace OrvexInk::Format
