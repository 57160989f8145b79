// The status record as the library fills it: 228 bytes, every field on a 4-byte boundary.
using System.Runtime.InteropServices;

namespace Quelvo.Interop
{
    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    public struct PlcStatus
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 164)]
        public byte[] bitText;
        public int status0;
        public int status1;
        public int status2;
        public int status3;
        public int status4;
        public int status5;
        public int status6;
        public int status7;
        public int status8;
        public int status9;
        public int status10;
        public int status11;
        public int status12;
        public int status13;
        public int status14;
        public int status15;
    }
}
