// The telemetry schemas: the wire bytes of the content-system messages and the envelope, the names under
// which a message travels, the unknown fields kept across a parse, and the options in the descriptors.
#include <gtest/gtest.h>

#include <string>

#include "Compaction.pb.h"
#include "DownloadPerformance.pb.h"
#include "GarbageCollection.pb.h"
#include "RepairDetails.pb.h"
#include "RepairFailure.pb.h"
#include "TransparentProxy.pb.h"
#include "TruncatedError.pb.h"
#include "Unrecognized.pb.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_extensions.pb.h"
#include "testkit/testkit.h"

namespace tpb = Quillmar::Telemetry::Distribution::Cavo;
namespace tel = Quillmar::Telemetry;

namespace {

// Serializes a message and returns its bytes as spaced hex, so that a failed comparison is
// readable. The check is an EXPECT because ASSERT macros return without a value and cannot be used
// in a function that returns a string.
std::string Bytes(const google::protobuf::MessageLite& message) {
    std::string out;
    EXPECT_TRUE(message.SerializeToString(&out));
    return testkit::SpacedHex(out);
}

// Pins field numbers and wire types through the exact bytes. A tag is the field number times 8
// plus the wire type, so a renumbered or retyped field changes the expected text.
TEST(TelemetryMessagesTest, WireBytes) {
    tpb::DownloadPerformance performance;
    EXPECT_TRUE(performance.IsInitialized());
    EXPECT_EQ(Bytes(performance), "");
    performance.set_error3xx(0);  // a default value that was set is written
    // Hex 38 is 56, that is 7 * 8 + 0: field 7 as a varint, followed by the value 0.
    EXPECT_EQ(Bytes(performance), "38 00");
    // Clear removes the presence mark along with the value; otherwise the zero set above would
    // still be written.
    performance.Clear();
    EXPECT_EQ(Bytes(performance), "");
    performance.set_product("abc");
    performance.set_average_throughput(1.5f);
    performance.set_total_bytes(1);
    // Fields come out in number order. 0A 03 is field 1 with three characters, 25 is field 4 as
    // four fixed bytes with 1.5 (hex 3FC00000) lowest byte first, and 30 01 is field 6 with the
    // value 1.
    EXPECT_EQ(Bytes(performance), "0A 03 61 62 63 25 00 00 C0 3F 30 01");

    tpb::GarbageCollection collection;
    collection.set_spans_delta(-1);
    // A negative plain integer takes ten bytes, since -1 is sent as 64 one bits in groups of
    // seven. A zigzag type would give the single byte 01, so this also fixes the declared type.
    EXPECT_EQ(Bytes(collection), "10 FF FF FF FF FF FF FF FF FF 01");

    tpb::RepairDetails repair;
    repair.set_removed_index_files(true);
    EXPECT_EQ(Bytes(repair), "58 01");

    tpb::TruncatedError truncated;
    truncated.set_status(-2);
    // The 32-bit status is extended to 64 bits before it is written, hence ten bytes here as well.
    // The low seven bits of -2 are 7E, and the continuation bit makes them FE.
    EXPECT_EQ(Bytes(truncated), "28 FE FF FF FF FF FF FF FF FF 01");

    // Undeclared fields survive a parse and are written after the declared ones.
    tpb::Unrecognized unrecognized;
    // The input holds field 7 with the value 7, then field 1 with the one character x. The escape
    // \x01 ends before the x because x is no hex digit.
    ASSERT_TRUE(unrecognized.ParseFromString(std::string("\x38\x07\x0A\x01x", 5)));
    EXPECT_EQ(unrecognized.product(), "x");
    EXPECT_EQ(Bytes(unrecognized), "0A 01 78 38 07");
}

// A message travels with its package and its name in separate envelope fields, so the full type
// name must split cleanly at one dot.
TEST(TelemetryMessagesTest, TypeNamesSplitIntoPackageAndName) {
    const struct {
        // Message is abstract, so the table refers to the default instances, which live as long as
        // the program.
        const google::protobuf::Message& message;
        const char* name;
    } cases[] = {
        {tpb::TransparentProxy::default_instance(), "TransparentProxy"},
        {tpb::TruncatedError::default_instance(), "TruncatedError"},
        {tpb::DownloadPerformance::default_instance(), "DownloadPerformance"},
        {tpb::RepairDetails::default_instance(), "RepairDetails"},
        {tpb::RepairFailure::default_instance(), "RepairFailure"},
        {tpb::GarbageCollection::default_instance(), "GarbageCollection"},
        {tpb::Compaction::default_instance(), "Compaction"},
        {tpb::Unrecognized::default_instance(), "Unrecognized"},
    };
    for (const auto& c : cases) {
        const std::string type = c.message.GetTypeName();
        EXPECT_EQ(type, std::string("Quillmar.Telemetry.Distribution.Cavo.") + c.name);
        // The package itself contains dots, so the search runs from the end. Here it finds
        // position 36, the length of the package; a search from the front would cut after
        // "Quillmar".
        const size_t dot = type.rfind('.');
        EXPECT_EQ(type.substr(0, dot), "Quillmar.Telemetry.Distribution.Cavo");
        EXPECT_EQ(type.substr(dot + 1), c.name);
    }
}

// Walks the generated descriptors of the eight message types and checks the options on the
// message, on its file and on each of its fields.
TEST(TelemetryOptionsTest, DescriptorsCarryTheOptions) {
    const google::protobuf::Descriptor* descriptors[] = {
        tpb::TransparentProxy::descriptor(),    tpb::TruncatedError::descriptor(),
        tpb::DownloadPerformance::descriptor(), tpb::RepairDetails::descriptor(),
        tpb::RepairFailure::descriptor(),       tpb::GarbageCollection::descriptor(),
        tpb::Compaction::descriptor(),          tpb::Unrecognized::descriptor(),
    };
    for (const google::protobuf::Descriptor* d : descriptors) {
        const auto& options = d->options();
        // Presence is asserted first because GetExtension returns a default object for a missing
        // extension, which would hide the omission.
        ASSERT_TRUE(options.HasExtension(tel::TelemetryMessageOptions)) << d->full_name();
        const tel::MessageOptions& own = options.GetExtension(tel::TelemetryMessageOptions);
        // Unrecognized carries an explicit false, and reading realtime alone could not tell that
        // from an option left out.
        EXPECT_TRUE(own.has_realtime()) << d->full_name();
        EXPECT_EQ(own.realtime(), d->name() != "Unrecognized") << d->full_name();
        EXPECT_FALSE(options.HasExtension(tel::TelemetryLogMessageOptions));

        const auto& file = d->file()->options();
        ASSERT_TRUE(file.HasExtension(tel::TelemetryFileOptions));
        EXPECT_EQ(file.GetExtension(tel::TelemetryFileOptions).telemetry_message(), d->name());
        EXPECT_EQ(d->file()->name(), d->name() + ".proto");

        // String fields name their analyzer, numbers and flags carry no option at all.
        for (int i = 0; i < d->field_count(); ++i) {
            const google::protobuf::FieldDescriptor* field = d->field(i);
            const auto& fieldOptions = field->options();
            if (field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
                ASSERT_TRUE(fieldOptions.HasExtension(tel::TelemetryFieldOptions)) << field->full_name();
                const std::string analyzer =
                    fieldOptions.GetExtension(tel::TelemetryFieldOptions).elastic_analyzer();
                EXPECT_TRUE(analyzer == "keyword" || analyzer == "simple") << field->full_name();
            } else {
                EXPECT_FALSE(fieldOptions.HasExtension(tel::TelemetryFieldOptions)) << field->full_name();
            }
            // A required field would make an empty message uninitialized and its serialization
            // fail, and a repeated field has no presence mark of its own.
            EXPECT_TRUE(field->is_optional()) << field->full_name();
        }
        // The index counts in order of declaration, so product has to be declared first in each
        // schema, whatever its number.
        EXPECT_EQ(d->field(0)->name(), "product");
    }

    const google::protobuf::Descriptor* performance = tpb::DownloadPerformance::descriptor();
    // Number 5 is a gap in this message; the lookup returns null for it, and the next field found
    // is number 6.
    EXPECT_EQ(performance->FindFieldByNumber(5), nullptr);
    EXPECT_EQ(performance->FindFieldByNumber(6)->name(), "total_bytes");
    EXPECT_EQ(tpb::DownloadPerformance::descriptor()->file()->name(), "DownloadPerformance.proto");
    const auto& serverPath = tpb::TransparentProxy::descriptor()->FindFieldByName("server_path")->options();
    EXPECT_EQ(serverPath.GetExtension(tel::TelemetryFieldOptions).elastic_analyzer(), "simple");

    // The extensions and their numbers, one number shared across the extended types.
    EXPECT_EQ(tel::TelemetryFileOptions.number(), 77000);
    // Extension numbers need to be unique within one extended type only, so file, message and
    // field options can share 77000.
    EXPECT_EQ(tel::TelemetryMessageOptions.number(), 77000);
    EXPECT_EQ(tel::TelemetryLogMessageOptions.number(), 77001);
    EXPECT_EQ(tel::TelemetryFieldOptions.number(), 77000);
    EXPECT_EQ(tel::TelemetryLogFieldOptions.number(), 77001);
    const google::protobuf::Descriptor* own = tel::MessageOptions::descriptor();
    // Finding these five numbers and counting five fields together prove that there are no others.
    for (int number : {100, 200, 201, 301, 401}) EXPECT_NE(own->FindFieldByNumber(number), nullptr);
    EXPECT_EQ(own->field_count(), 5);
}

// The 15 context bytes every envelope starts with.
const char kContext[] = "0A 0D 0A 0B 0A 04 64 69 73 74 12 03 62 74 73";

// Builds an envelope that serializes to kContext. The lengths nest: "dist" and "bts" with their
// tags take 6 + 5 = 11 bytes (0B), and the tag and length around them make 13 (0D).
tel::Envelope SystemEnvelope() {
    tel::Envelope envelope;
    auto* program = envelope.mutable_context()->mutable_program_info();
    program->set_domain("dist");
    program->set_product("bts");
    return envelope;
}

TEST(TelemetryEnvelopeTest, WireBytes) {
    EXPECT_EQ(tel::Envelope::default_instance().GetTypeName(), "Quillmar.Telemetry.Envelope");
    EXPECT_EQ(tel::Context::default_instance().GetTypeName(), "Quillmar.Telemetry.Context");
    // Nested types are joined by underscores in C++ but by dots in their protobuf names.
    EXPECT_EQ(tel::Envelope_FlowInfo::default_instance().GetTypeName(),
              "Quillmar.Telemetry.Envelope.FlowInfo");
    EXPECT_EQ(tel::Context_ProgramInfo_SdkInfo::default_instance().GetTypeName(),
              "Quillmar.Telemetry.Context.ProgramInfo.SdkInfo");

    tel::Envelope envelope = SystemEnvelope();
    EXPECT_EQ(Bytes(envelope), kContext);
    envelope.set_message_package("Quillmar.Telemetry.Distribution.Cavo");
    envelope.set_message_name("Compaction");
    envelope.set_message_data("");
    // After the context come field 2 with 36 characters (hex 24), field 3 with 10 (0A), and field
    // 4 with length 0, written because it was set even though it is empty.
    EXPECT_EQ(Bytes(envelope), std::string(kContext) + " 12 24 " +
                                   testkit::SpacedHex("Quillmar.Telemetry.Distribution.Cavo") + " 1A 0A " +
                                   testkit::SpacedHex("Compaction") + " 22 00");

    tel::Envelope nameOnly = SystemEnvelope();
    // An empty package that was set still produces 12 00, so a name without a package differs from
    // an envelope whose package was never set.
    nameOnly.set_message_package("");
    nameOnly.set_message_name("Bare");
    EXPECT_EQ(Bytes(nameOnly), std::string(kContext) + " 12 00 1A 04 " + testkit::SpacedHex("Bare"));

    tel::Context context;
    context.set_field_2(1);
    context.set_field_7(2);
    context.mutable_host_info()->add_field_100("a");
    context.mutable_host_info()->add_field_100("b");
    context.mutable_host_info()->set_field_20("c");
    context.mutable_program_info()->mutable_sdk_info()->set_field_1("d");
    // The setters ran in another order, yet each level is written by field number. A2 06 is the
    // two-byte tag of field 100 (100 * 8 + 2 = 802) and A2 01 that of field 20 (162), so "c"
    // precedes "a" and "b".
    EXPECT_EQ(Bytes(context),
              "0A 06 A2 06 03 0A 01 64 10 01 22 0C A2 01 01 63 A2 06 01 61 A2 06 01 62 38 02");
}

TEST(TelemetryEnvelopeTest, UnknownFieldsAndFlowTypesSurviveAParse) {
    // An unknown field 7, then flow_info { flow_type = 5 }: the value 5 is no flow type.
    const std::string input("\x38\x09\x52\x02\x08\x05", 6);
    tel::Envelope envelope;
    ASSERT_TRUE(envelope.ParseFromString(input));
    ASSERT_TRUE(envelope.has_flow_info());
    EXPECT_FALSE(envelope.flow_info().has_flow_type());
    // The rejected value 5 stays among the unknown fields of flow_info and is written back inside
    // it, while the unknown field 7 of the envelope moves behind the declared field 10.
    EXPECT_EQ(Bytes(envelope), "52 02 08 05 38 09");

    tel::Envelope known;
    ASSERT_TRUE(known.ParseFromString(std::string("\x52\x02\x08\x01", 4)));
    EXPECT_EQ(known.flow_info().flow_type(), tel::Envelope_FlowType_FLOW_TYPE_1);
    EXPECT_TRUE(tel::Envelope_FlowType_IsValid(0));
    EXPECT_FALSE(tel::Envelope_FlowType_IsValid(2));
}

}  // namespace
