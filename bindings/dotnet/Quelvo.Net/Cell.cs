// The conveyor cell: one of the three families chosen by its PlcType.
using System;
using System.Text;
using Quelvo.Interop;

namespace Quelvo
{
    /// <summary>The cell's status: Flags[0] is status0 ... Flags[15] is status15, each also a property
    /// named after it (DoorOpen is Flags[1] != 0); BitText what was read.</summary>
    public sealed class CellStatus
    {
        public readonly int[] Flags;
        public readonly string BitText;

        /// <summary>The name of each flag's property, status0 first.</summary>
        public static readonly string[] FlagNames = {
            "CellReady",
            "DoorOpen",
            "DoorClosed",
            "TestMode",
            "ARunningForward",
            "ABackingOff",
            "BRunningForward",
            "BBackingOff",
            "CRunningForward",
            "CBackingOff",
            "TagsRead",
            "TagReadingFailed",
            "BarcodeScanned",
            "BarcodeScanFailed",
            "WeighingCompleted",
            "TrafficMode",
        };

        // Each flag by its name: the cell's labels in Pascal case (FlagNames[i] is Flags[i]).
        public bool CellReady { get { return Flags[0] != 0; } }
        public bool DoorOpen { get { return Flags[1] != 0; } }
        public bool DoorClosed { get { return Flags[2] != 0; } }
        public bool TestMode { get { return Flags[3] != 0; } }
        public bool ARunningForward { get { return Flags[4] != 0; } }
        public bool ABackingOff { get { return Flags[5] != 0; } }
        public bool BRunningForward { get { return Flags[6] != 0; } }
        public bool BBackingOff { get { return Flags[7] != 0; } }
        public bool CRunningForward { get { return Flags[8] != 0; } }
        public bool CBackingOff { get { return Flags[9] != 0; } }
        public bool TagsRead { get { return Flags[10] != 0; } }
        public bool TagReadingFailed { get { return Flags[11] != 0; } }
        public bool BarcodeScanned { get { return Flags[12] != 0; } }
        public bool BarcodeScanFailed { get { return Flags[13] != 0; } }
        public bool WeighingCompleted { get { return Flags[14] != 0; } }
        public bool TrafficMode { get { return Flags[15] != 0; } }

        public CellStatus(int[] flags, string bitText)
        {
            if (flags == null || flags.Length != 16) throw new ArgumentException("quelvo: a status has 16 flags");
            if (bitText == null || bitText.Length >= 164) throw new ArgumentException("quelvo: bit text too long");
            Flags = flags;
            BitText = bitText;
        }

        public static CellStatus FromRecord(PlcStatus record)
        {
            int[] flags = {
                record.status0, record.status1, record.status2, record.status3,
                record.status4, record.status5, record.status6, record.status7,
                record.status8, record.status9, record.status10, record.status11,
                record.status12, record.status13, record.status14, record.status15,
            };
            int length = Array.IndexOf(record.bitText, (byte)0);
            if (length < 0) length = record.bitText.Length;
            return new CellStatus(flags, Encoding.ASCII.GetString(record.bitText, 0, length));
        }

        public PlcStatus ToRecord()
        {
            PlcStatus record = new PlcStatus();
            record.bitText = new byte[164];
            Encoding.ASCII.GetBytes(BitText, 0, BitText.Length, record.bitText, 0);
            record.status0 = Flags[0];
            record.status1 = Flags[1];
            record.status2 = Flags[2];
            record.status3 = Flags[3];
            record.status4 = Flags[4];
            record.status5 = Flags[5];
            record.status6 = Flags[6];
            record.status7 = Flags[7];
            record.status8 = Flags[8];
            record.status9 = Flags[9];
            record.status10 = Flags[10];
            record.status11 = Flags[11];
            record.status12 = Flags[12];
            record.status13 = Flags[13];
            record.status14 = Flags[14];
            record.status15 = Flags[15];
            return record;
        }

        public override string ToString()
        {
            return "CellStatus(" + string.Join(" ", Flags) + ", \"" + BitText + "\")";
        }
    }

    /// <summary>A conveyor cell: new Cell(PlcType.PLC_TYPE_MITSUBISHI_FX5U, "192.168.0.10:502").</summary>
    public sealed class Cell : Connection
    {
        public readonly PlcType Type;

        public Cell(PlcType type, string address)
            : base(Library.Default.quelvoPlc_close, nameof(Library.quelvoPlc_close))
        {
            CheckAddress(address);
            Type = type;
            int handle;
            int result = Native.quelvoPlc_open(out handle, (int)type, address);
            Opened(result, handle, nameof(Library.quelvoPlc_open));
        }

        /// <summary>True when both statuses have the same 16 flags (the library's comparison; bit texts do not count).</summary>
        public static bool Compare(CellStatus a, CellStatus b)
        {
            PlcStatus first = a.ToRecord(), second = b.ToRecord();
            return Library.Default.quelvoPlc_comparePlcStatus(ref first, ref second) == 1;
        }

        public CellStatus GetStatus()
        {
            PlcStatus record = new PlcStatus();
            record.bitText = new byte[164];
            const string operation = nameof(Library.quelvoPlc_getPlcStatus);
            PlcException.Check(Native.quelvoPlc_getPlcStatus(LiveHandle(operation), ref record), operation);
            return CellStatus.FromRecord(record);
        }

        public void SetM(int bit, int value) { Write(Native.quelvoPlc_setM, bit, value, nameof(Library.quelvoPlc_setM)); }
        public void SetM(int bit, bool value) { SetM(bit, value ? 1 : 0); }
        public int GetData(int register) { return Read(Native.quelvoPlc_getData, register, nameof(Library.quelvoPlc_getData)); }
        public void SetData(int register, int value) { Write(Native.quelvoPlc_setData, register, value, nameof(Library.quelvoPlc_setData)); }
        public void SendCommand(string hexText) { Send(Native.quelvoPlc_sendCommand, hexText, nameof(Library.quelvoPlc_sendCommand)); }

        // Modes
        public void SetTestMode(bool on) { Write(Native.quelvoPlc_setTestMode, on ? 1 : 0, nameof(Library.quelvoPlc_setTestMode)); }
        public void SetTrafficMode(int value) { Write(Native.quelvoPlc_setTrafficMode, value, nameof(Library.quelvoPlc_setTrafficMode)); }
        public void SetBarcodeMode(int value) { Write(Native.quelvoPlc_setBarcodeMode, value, nameof(Library.quelvoPlc_setBarcodeMode)); }
        public void SetWeighMode(int value) { Write(Native.quelvoPlc_setWeighMode, value, nameof(Library.quelvoPlc_setWeighMode)); }
        public void SetNonClosedMode(int value) { Write(Native.quelvoPlc_setNonClosedMode, value, nameof(Library.quelvoPlc_setNonClosedMode)); }

        // Named operations: each writes one command bit
        public void Initialize() { Command(Native.quelvoPlc_initialize, nameof(Library.quelvoPlc_initialize)); }
        public void OpenDoor() { Command(Native.quelvoPlc_openDoor, nameof(Library.quelvoPlc_openDoor)); }
        public void CloseDoor() { Command(Native.quelvoPlc_closeDoor, nameof(Library.quelvoPlc_closeDoor)); }
        public void ReadTagsSuccess() { Command(Native.quelvoPlc_readTagsSuccess, nameof(Library.quelvoPlc_readTagsSuccess)); }
        public void ReadTagsFailed() { Command(Native.quelvoPlc_readTagsFailed, nameof(Library.quelvoPlc_readTagsFailed)); }
        public void ScanBarcodeSuccess() { Command(Native.quelvoPlc_scanBarcodeSuccess, nameof(Library.quelvoPlc_scanBarcodeSuccess)); }
        public void ScanBarcodeFailed() { Command(Native.quelvoPlc_scanBarcodeFailed, nameof(Library.quelvoPlc_scanBarcodeFailed)); }
        public void WeighingCompleted() { Command(Native.quelvoPlc_weighingCompleted, nameof(Library.quelvoPlc_weighingCompleted)); }
        public void AForward() { Command(Native.quelvoPlc_a_forward, nameof(Library.quelvoPlc_a_forward)); }
        public void AStop() { Command(Native.quelvoPlc_a_stop, nameof(Library.quelvoPlc_a_stop)); }
        public void ABackOff() { Command(Native.quelvoPlc_a_backOff, nameof(Library.quelvoPlc_a_backOff)); }
        public void BForward() { Command(Native.quelvoPlc_b_forward, nameof(Library.quelvoPlc_b_forward)); }
        public void BStop() { Command(Native.quelvoPlc_b_stop, nameof(Library.quelvoPlc_b_stop)); }
        public void BBackOff() { Command(Native.quelvoPlc_b_backOff, nameof(Library.quelvoPlc_b_backOff)); }
        public void BRollback() { Command(Native.quelvoPlc_b_rollback, nameof(Library.quelvoPlc_b_rollback)); }
        public void CForward() { Command(Native.quelvoPlc_c_forward, nameof(Library.quelvoPlc_c_forward)); }
        public void CStop() { Command(Native.quelvoPlc_c_stop, nameof(Library.quelvoPlc_c_stop)); }
        public void CBackOff() { Command(Native.quelvoPlc_c_backOff, nameof(Library.quelvoPlc_c_backOff)); }
    }
}
