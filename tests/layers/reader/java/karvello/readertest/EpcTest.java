package karvello.readertest;

import static org.junit.jupiter.api.Assertions.*;

import com.karvello.reader.Epc;
import com.karvello.reader.Tid;
import org.junit.jupiter.api.Test;

/**
 * EPC and TID in Java through the C++ layer's codec: the Tag Data Standard's examples both
 * ways, EPCs that are no GS1 identity, and refusals in the codec's own words.
 */
class EpcTest {
    @Test
    void gs1IdentitiesDecodeInEveryForm() {
        Epc e = Epc.decode("3074257BF7194E4000001A85");
        assertTrue(e.isGs1());
        assertEquals("sgtin-96", e.scheme());
        assertEquals(3, e.filter());
        assertEquals("urn:epc:id:sgtin:0614141.812345.6789", e.uri());
        assertEquals("urn:epc:tag:sgtin-96:3.0614141.812345.6789", e.tagUri());
        assertEquals("80614141123458", e.gtin());
        assertNull(e.sscc());
        assertEquals("(01)80614141123458(21)6789", e.elementString());
        assertEquals("", e.problem());

        Epc sscc = Epc.decode("3154257BF4499602D2000000");
        assertNull(sscc.gtin(), "an SSCC carries no GTIN");
        assertEquals("106141412345678908", sscc.sscc());
        assertEquals("(00)106141412345678908", sscc.elementString());

        Epc other = Epc.decode("E2801160600002054F5A1C01");
        assertFalse(other.isGs1());
        assertEquals("unassigned", other.headerName());
        assertNull(other.uri());
        assertNull(other.gtin());
        assertNull(other.elementString());
        assertEquals(-1, other.filter());
        assertEquals("header E2 (unassigned) is not one of the decoded schemes", other.problem());
    }

    @Test
    void gs1KeysEncodeToTheEpcToWrite() {
        assertEquals("3074257BF7194E4000001A85", Epc.encode("80614141123458", "6789", 7, 3).hex());
        Epc longer = Epc.encode("80614141123458", "32a/b", 7, 3);
        assertEquals("sgtin-198", longer.scheme(), "a serial with letters needs SGTIN-198");
        assertEquals("(01)80614141123458(21)32a/b", longer.elementString());
        assertEquals(26, longer.bytes().length, "198 bits in whole words");
        assertEquals("3154257BF4499602D2000000",
                Epc.fromElementString("(00)106141412345678908", 7, 2).hex());
        assertEquals("3314257BF40C0E4000000190",
                Epc.fromElementString("(8003)00614141123452400", 7, 0).hex());
        assertEquals(Epc.decode("3074257BF7194E4000001A85"),
                Epc.fromUri("urn:epc:tag:sgtin-96:3.0614141.812345.6789"));
    }

    @Test
    void refusalsSayWhyInTheCodecsWords() {
        String[][] cases = {
            {"gtin 80614141123457", "the check digit of the GTIN-14 80614141123457 is 8, not 7: "
                    + "check the number"},
            {"filter", "the filter value is 0 to 7"},
            {"prefix", "the company prefix has 6 to 12 digits"},
            {"uri", "an EPC URI starts with urn:epc:id: or urn:epc:tag:"},
            {"hex", "\"zz\" is not hex"},
            {"tid", "TID"},
        };
        for (String[] c : cases) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> {
                switch (c[0]) {
                    case "filter":
                        Epc.encode("80614141123458", "1", 7, 8);
                        break;
                    case "prefix":
                        Epc.encode("80614141123458", "1", 13, 0);
                        break;
                    case "uri":
                        Epc.fromUri("http://example.invalid/epc");
                        break;
                    case "hex":
                        Epc.decode("zz");
                        break;
                    case "tid":
                        Tid.decode("E2");
                        break;
                    default:
                        Epc.encode(c[0].substring(5), "1", 7, 0);
                }
            }, c[0]);
            assertTrue(e.getMessage().contains(c[1]), c[0] + ": " + e.getMessage());
        }
    }

    @Test
    void tidsNameTheChip() {
        Tid t = Tid.decode("E2801105200000AB");
        assertEquals(0xE2, t.allocationClass());
        assertEquals("GS1 (EPCglobal)", t.className());
        assertTrue(t.extended());
        assertEquals(0x001, t.maskDesigner());
        assertEquals("Impinj", t.maskDesignerName());
        assertEquals(0x105, t.model());
        assertEquals(0x2000, t.xtidHeader());

        Tid iso = Tid.decode("E004010012345678");
        assertEquals(0xE0, iso.allocationClass());
        assertEquals(0x04, iso.manufacturer());
        assertEquals(-1, iso.xtidHeader());
    }
}
