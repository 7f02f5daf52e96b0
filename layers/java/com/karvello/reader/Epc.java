package com.karvello.reader;

import java.util.Arrays;

/**
 * An EPC and what it says: its GS1 identity (scheme, filter, pure-identity and tag URI, GTIN-14,
 * SSCC-18, element string) when it is one of the GS1 binary encodings, else its header byte's
 * name and why it has no identity. Decoded and encoded by the C++ layer's codec in
 * libKarvelloReason (one implementation for C++, Java and the command-line tool).
 *
 * <pre>
 * Epc e = Epc.decode("3074257BF7194E4000001A85");
 * e.uri();            // "urn:epc:id:sgtin:0614141.812345.6789"
 * e.gtin();           // "80614141123458"
 * e.elementString();  // "(01)80614141123458(21)6789"
 * byte[] toWrite = Epc.encode("80614141123458", "6789", 7, 3).bytes();
 * </pre>
 *
 * Immutable. Without libKarvelloReason the methods throw UnsatisfiedLinkError.
 */
public final class Epc {
    private final byte[] bytes;
    private final String[] fields;  // as decodeNative gives them

    private Epc(byte[] bytes) {
        this.bytes = bytes.clone();
        this.fields = decodeNative(this.bytes);
    }

    /** The EPC in hex (the bytes after the PC word). IllegalArgumentException: not hex. */
    public static Epc decode(String hex) {
        return new Epc(Hex.parse(hex));
    }

    public static Epc decode(byte[] epc) {
        return new Epc(epc);
    }

    /**
     * The EPC of an SGTIN from a GTIN (8, 12, 13 or 14 digits, check digit included) and a
     * serial, with the company prefix's length (6 to 12 digits: the company's GS1 allocation
     * says it, the GTIN does not) and the filter value (0 to 7). The 96-bit scheme when the
     * serial fits it, SGTIN-198 beyond. IllegalArgumentException with the reason otherwise.
     */
    public static Epc encode(String gtin, String serial, int companyPrefixDigits, int filter) {
        return new Epc(encodeNative(2, gtin, serial, companyPrefixDigits, filter));
    }

    /**
     * The EPC of a GS1 element string: "(01)80614141123458(21)6789", "(00)SSCC",
     * "(414)GLN[(254)extension]", "(8003)0GRAI serial", "(8004)GIAI", "(255)GCN serial".
     */
    public static Epc fromElementString(String elementString, int companyPrefixDigits,
            int filter) {
        return new Epc(encodeNative(1, elementString, null, companyPrefixDigits, filter));
    }

    /** The EPC of a pure-identity URI (filter 0) or a tag URI. */
    public static Epc fromUri(String uri) {
        return new Epc(encodeNative(0, uri, null, 0, 0));
    }

    /** The EPC's bytes, padded to whole words as a tag's EPC bank holds them. */
    public byte[] bytes() {
        return bytes.clone();
    }

    /** The EPC in upper-case hex. */
    public String hex() {
        return fields[0];
    }

    /** The EPC header byte's name: "SGTIN-96", "GSRN-96", "unassigned", "unprogrammed". */
    public String headerName() {
        return fields[1];
    }

    /** Whether the EPC is a GS1 identity decoded here; else {@link #problem()} says why not. */
    public boolean isGs1() {
        return fields[5] != null;
    }

    /** Why the EPC has no GS1 identity; empty when it has one. */
    public String problem() {
        return fields[2];
    }

    /** "sgtin-96", as in the tag URI; null when no GS1 identity. */
    public String scheme() {
        return fields[3];
    }

    /** The filter value 0..7; -1 when no GS1 identity. */
    public int filter() {
        return fields[4] != null ? Integer.parseInt(fields[4]) : -1;
    }

    /** "urn:epc:id:sgtin:0614141.812345.6789"; null when no GS1 identity. */
    public String uri() {
        return fields[5];
    }

    /** "urn:epc:tag:sgtin-96:3.0614141.812345.6789"; null when no GS1 identity. */
    public String tagUri() {
        return fields[6];
    }

    /** The GTIN-14 of an SGTIN, check digit included; null for other EPCs. */
    public String gtin() {
        return fields[7];
    }

    /** The SSCC-18 of an SSCC, check digit included; null for other EPCs. */
    public String sscc() {
        return fields[8];
    }

    /** The GS1 element string a barcode carries; null for GID and EPCs that are no identity. */
    public String elementString() {
        return fields[9];
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof Epc && Arrays.equals(bytes, ((Epc) o).bytes);
    }

    @Override
    public int hashCode() {
        return Arrays.hashCode(bytes);
    }

    @Override
    public String toString() {
        return isGs1() ? hex() + " " + uri() : hex() + " (" + headerName() + ")";
    }

    static {
        NativeReason.available();  // the codec lives in the layer's library
    }

    private static native String[] decodeNative(byte[] epc);

    private static native byte[] encodeNative(int kind, String text, String serial,
            int companyPrefixDigits, int filter);
}
