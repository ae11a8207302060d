/*
 * Turns a pen's attributes into wire fields and back. Nothing on the wire says which field is
 * which, so both functions must keep the same fields in the same order.
 */
#include "PenAttributes.h"

#include "Protocol.h"

namespace OrvexTOV::Wire {

void WriteAttributes(Writer& out, const PenAttributes& pen)
{
    out.Text(pen.id)
        .Text(pen.serial)
        .U16(pen.vid)
        .U16(pen.pid)
        .U32(pen.penType)
        .U8(pen.connection)
        .Bool(pen.charging)
        .Text(pen.firmware)
        .Text(pen.name)
        .Text(pen.address)
        .Bool(pen.protectionEnabled)
        .Bool(pen.locked)
        .Text(pen.hint);
}

PenAttributes ReadAttributes(Reader& in)
{
    PenAttributes pen;
    pen.id = in.Text();
    pen.serial = in.Text();
    pen.vid = in.U16();
    pen.pid = in.U16();
    pen.penType = in.U32();
    pen.connection = in.U8();
    pen.charging = in.Bool();
    pen.firmware = in.Text();
    pen.name = in.Text();
    pen.address = in.Text();
    pen.protectionEnabled = in.Bool();
    pen.locked = in.Bool();
    pen.hint = in.Text();
    // ConnectionBluetooth is 1, so a byte of 2 fails the reader; the pen is still returned, and
    // the caller must check the reader first.
    if (pen.connection > ConnectionBluetooth)
        in.Reject();
    return pen;
}

} // namespace OrvexTOV::Wire
