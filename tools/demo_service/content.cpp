/*
 * Holds the demo service's fixed content as static tables and hands it out as spans or by lookup.
 * There are twelve designers, three groups, five channels of four stories each, and six later
 * stories. Channels refer to designers by index into kDesigners, and to groups by repeating a
 * group's name as text. Lookups scan the tables linearly and return pointers into them. Those
 * pointers stay valid for the whole run, and channel_index turns such a pointer back into a
 * position.
 */
#include "demo_service/content.h"

#include <algorithm>

namespace zarivo::demo {
namespace {

// Order matters: each Channel's designers array holds indices into this table, so inserting or
// reordering entries silently changes which designers every channel uses. Each entry gives a name,
// a style in Chinese for picture titles, and a style in English for picture text.
constexpr Designer kDesigners[] = {
    {"林雨桐", "水彩", "watercolour"},           {"陈墨白", "水墨", "ink-wash"},
    {"苏晚晴", "油画", "oil-painting"},          {"周星野", "赛博朋克", "neon cyberpunk"},
    {"王一帆", "极简几何", "minimal geometric"}, {"李青禾", "木刻版画", "woodcut print"},
    {"Ava Chen", "胶片质感", "analog film"},     {"Leo Martin", "低多边形", "low-poly"},
    {"赵子昂", "工笔重彩", "gongbi fine-line"},  {"何小满", "扁平插画", "flat illustration"},
    {"Mika Tanaka", "浮世绘", "ukiyo-e"},        {"韩知秋", "像素艺术", "pixel-art"},
};

// The names here are the exact strings that each Channel's group field repeats, for example "新闻热点"
// for finance-daily and city-life; renaming one without the other leaves a channel pointing at a
// group that is not listed.
constexpr Group kGroups[] = {
    {"新闻热点", "每天的财经与城市新闻，画成一张张桌面壁纸。Today's headlines, painted."},
    {"科技与自然", "前沿科技与山川湖海。Technology and the living planet."},
    {"VIP 专享", "登录 VIP 后可订阅的深度内参频道。Members-only market briefings."},
};

// Each entry lists, in order: id, name, title, description, group name, source, theme, VIP flag,
// four designer indices (0 to 11, the first leading) and four stories. Array order defines
// channel_index: finance-daily is 0 and vip-market is 4. Only vip-market sets the VIP flag. For
// example, finance-daily's {0, 4, 6, 5} makes kDesigners[0] its lead, followed by kDesigners[4],
// [6] and [5].
const Channel kChannels[] = {
    {"finance-daily",
     "财经日报",
     "财经日报 · 每日市场画报",
     "每天开盘前，把最重要的财经新闻画成一张桌面。Markets in pictures, before the opening bell.",
     "新闻热点",
     "财经速览",
     Theme::harbour,
     false,
     {0, 4, 6, 5},
     {{
         {"port-throughput-record",
          "沿海主要港口上半年集装箱吞吐量创历史新高，航运与物流板块连续三个交易日走强",
          "据港口协会最新发布的数据，上半年沿海主要港口累计完成集装箱吞吐量同比增长百分之七点六，"
          "多条远洋航线舱位持续紧张。分析人士认为，外贸订单回暖叠加运价企稳，航运与物流企业的盈利"
          "预期正在改善，但仍需关注海外需求波动带来的不确定性。",
          "601018.SH,600018.SH", "港口的黎明",
          "Container cranes line a quiet harbour at first light while stacked boxes glow along "
          "the quay and ships wait beyond the breakwater."},
         {"central-bank-liquidity",
          "央行开展中期借贷便利操作并小幅下调利率，市场流动性预期改善，债市收益率应声回落",
          "央行今日开展中期借贷便利操作，中标利率较上期下调十个基点，同时通过逆回购投放短期流动性。"
          "受此影响，十年期国债收益率盘中下行约五个基点，银行间资金利率整体平稳。多家机构表示，稳健"
          "的货币政策仍将保持连续性，后续重点关注信贷投放节奏。",
          "000001.SH", "潮水与灯塔",
          "A lighthouse sends a calm beam across the bay as the tide turns, the city's towers "
          "mirrored in slow water."},
         {"ev-exports",
          "新能源汽车出口量连续五个月保持两位数增长，多家车企加快布局海外工厂与充电网络",
          "海关数据显示，今年以来新能源汽车出口量连续五个月同比增长超过百分之二十，欧洲与东南亚市场"
          "需求旺盛。多家车企宣布在海外建设整车工厂，并与当地伙伴合作铺设充电网络，以应对贸易壁垒"
          "和本地化要求。",
          "002594.SZ,601127.SH", "远航的车队",
          "Rows of new electric cars wait on a roll-on pier at dusk as a cargo ship's lights come "
          "on over the harbour."},
         {"holiday-spending",
          "国庆假期消费数据亮眼，文旅与餐饮收入同比增长近两成，线下商圈客流明显回升",
          "商务部监测显示，假期期间重点零售和餐饮企业销售额同比增长百分之十八，热门景区门票预订量"
          "创近年新高。多个城市商圈客流恢复到往年同期水平以上，夜间消费和县域旅游成为新的增长点，"
          "业内人士提醒商家注意服务质量与价格透明。",
          "600859.SH,601888.SH", "夜色中的码头集市",
          "A waterfront night market glows beneath the skyline, lanterns reflected in the harbour "
          "as crowds stroll the promenade."},
     }}},
    {"city-life",
     "城市生活",
     "城市生活 · 街头速写",
     "通勤、街巷与城市的夜，每天画给你看。City life, sketched daily.",
     "新闻热点",
     "都市画报",
     Theme::metropolis,
     false,
     {1, 9, 7, 2},
     {{
         {"metro-line-opens",
          "城市地铁新线今日开通试运营，串联三个新城片区，早高峰通勤时间有望缩短二十分钟",
          "全长三十二公里的地铁新线今天上午开通试运营，共设二十一座车站，其中六座为换乘站。沿线居民"
          "表示，过去需要换乘两次公交才能到达的园区，如今一趟地铁即可抵达。运营方称将根据客流情况"
          "逐步加密发车间隔。",
          "", "穿城而过的新线",
          "A new elevated metro line threads between towers at sunrise, its first train catching "
          "the light above the plaza."},
         {"old-quarter-renewal",
          "老城区更新改造项目完成首期工程，百年街巷保留原有肌理，改造后吸引大量年轻人打卡",
          "历时两年的老城区更新首期工程近日完工，改造保留了青砖外墙和街巷格局，同时更换了地下管网，"
          "增设了口袋公园与社区食堂。不少老字号重新开张，周末游客络绎不绝，居民则希望热闹之余保留"
          "生活气息。",
          "", "老街新灯",
          "Restored brick lanes open onto a bright plaza where old shopfronts sit at the feet of "
          "glass towers."},
         {"summer-nights",
          "夏季夜间经济活动启动，二十条特色街区延长营业至凌晨，城市夜生活更加丰富多彩",
          "为期三个月的夏季夜间消费季正式启动，全市二十条特色街区延长营业时间，博物馆、书店和体育"
          "场馆推出夜场活动。交通部门同步增开夜间公交线路，保障市民出行安全，滨江步道每逢周末还将举"
          "办露天音乐会。",
          "", "不眠的广场",
          "Lit windows stack up into the night sky as a crowded plaza hums with music stalls and "
          "evening walkers."},
         {"bike-lanes",
          "中心城区新增一百公里自行车专用道，慢行系统串起公园与地铁站，绿色出行比例持续提升",
          "市交通委介绍，今年中心城区新建和改造自行车专用道一百公里，并在地铁站周边增设共享单车停放"
          "区。数据显示，工作日骑行通勤人数同比增长约三成，不少上班族选择“地铁加骑行”的出行方式。",
          "", "骑行的早晨",
          "Cyclists glide along a green-painted lane through the plaza as morning sun slips "
          "between the towers."},
     }}},
    {"tech-frontier",
     "科技前沿",
     "科技前沿 · 未来画廊",
     "芯片、星座与新能源，把硬科技画成光。Frontier technology, drawn in light.",
     "科技与自然",
     "未来画廊",
     Theme::circuit,
     false,
     {3, 11, 7, 4},
     {{
         {"quantum-chip",
          "国产量子计算原型机实现百比特级纠缠，科研团队称纠错能力较上一代提升一个数量级",
          "研究团队今日公布新一代超导量子计算原型机的测试结果，芯片集成一百零五个量子比特，在多比特"
          "纠缠和逻辑比特纠错实验中取得突破。专家指出，距离实用化仍有较长的路要走，但这一进展为后续"
          "算法验证提供了重要平台。",
          "", "冷光中的芯片",
          "A quantum chip floats above a glowing circuit plain, cyan traces racing toward a "
          "horizon of dark ridges."},
         {"satellite-internet",
          "低轨卫星互联网完成新一批组网发射，偏远山区和远洋船舶有望用上高速宽带服务",
          "运载火箭今日凌晨成功将一批低轨通信卫星送入预定轨道，星座在轨卫星数量进一步增加。运营企业"
          "表示，明年将面向偏远地区、航空和远洋船舶提供商用宽带服务，地面终端的体积和价格也将持续"
          "下降。",
          "", "星链之夜",
          "A line of satellites crosses a starry sky above a neon grid that runs to the "
          "mountains' edge."},
         {"model-benchmark",
          "多家科技企业联合发布开源大模型评测基准，推动行业在安全性与透明度方面形成共识",
          "十余家科技企业和高校实验室联合发布一套开源大模型评测基准，覆盖推理、代码、多语言理解和"
          "安全对齐等维度。发起方表示，统一的评测方法有助于减少宣传中的夸大成分，让开发者和用户更"
          "清楚地了解模型的能力边界。",
          "", "数据的地平线",
          "Streams of light rise from a circuit landscape into a dusk sky, like data flowing over "
          "the horizon."},
         {"solid-state-battery",
          "固态电池中试线正式投产，能量密度突破每公斤四百瓦时，业内预计三年内装车应用",
          "国内一家电池企业宣布固态电池中试线投产，首批电芯能量密度达到每公斤四百瓦时，并通过了针刺"
          "和高温等安全测试。业内人士认为，成本和量产良率仍是关键，若进展顺利，三年内有望在高端车型"
          "上率先应用。",
          "", "能量的脉络",
          "Glowing battery cells are laid out like a city grid under a violet sky, their light "
          "pulsing toward far hills."},
     }}},
    {"nature-earth",
     "自然地球",
     "自然地球 · 山河画册",
     "雪山、湿地与森林，记录正在变好的地球。Mountains, wetlands and forests.",
     "科技与自然",
     "地球画册",
     Theme::wilderness,
     false,
     {2, 8, 10, 1},
     {{
         {"snow-leopard",
          "高原保护区红外相机首次拍到雪豹母子同框画面，野生动物种群恢复态势持续向好",
          "保护区工作人员在整理红外相机数据时，发现一段雪豹母亲带着两只幼崽巡视领地的视频。近年来，"
          "当地通过禁牧还草和社区巡护，岩羊等猎物数量明显增加，为雪豹等大型食肉动物的恢复创造了"
          "条件。",
          "", "雪线之上",
          "Snowy ridges fold into the distance under a pale dawn while a mirror-still lake holds "
          "the first light."},
         {"wetland-birds",
          "候鸟迁徙季如期而至，沿海湿地监测到超过十万只越冬水鸟，其中包括多种珍稀物种",
          "随着气温下降，大批候鸟陆续抵达沿海湿地越冬。监测人员统计到水鸟三十余种、总数超过十万只，"
          "其中包括黑脸琵鹭、东方白鹳等珍稀物种。管理部门提醒游客观鸟时保持距离，不要投喂或惊扰"
          "鸟群。",
          "", "湿地的清晨",
          "Flocks rise over a misty wetland lake, layered hills fading blue behind the reeds."},
         {"forest-coverage",
          "全国森林覆盖率稳步提升，荒漠化土地面积连续多年缩减，生态修复成效日益显现",
          "最新的国土绿化公报显示，全国森林覆盖率较十年前提高近三个百分点，荒漠化和沙化土地面积持续"
          "减少。专家表示，未来需要更加注重造林质量和生物多样性，避免单一树种大面积种植带来的生态"
          "风险。",
          "", "层林叠翠",
          "Ridge after ridge of green forest rolls toward a soft afternoon sky, reflected in a "
          "wide river bend."},
         {"glacier-survey",
          "科考队完成冰川年度综合考察，监测数据显示部分冰川消融速度有所放缓但仍需警惕",
          "由多家科研机构组成的科考队完成了对十余条冰川的年度考察，采集了冰芯、气象和水文数据。初步"
          "结果显示，部分冰川的消融速度较前几年略有放缓，但整体退缩趋势没有改变，冰川变化对下游水"
          "资源的影响仍需长期监测。",
          "", "冰川的回声",
          "Blue glacier tongues spill between dark peaks under a night sky, the moon shining on "
          "meltwater below."},
     }}},
    {"vip-market",
     "VIP 市场内参",
     "VIP 市场内参 · 金色画室",
     "为 VIP 会员准备的深度市场解读。In-depth market briefings for members.",
     "VIP 专享",
     "内参画室",
     Theme::dunes,
     true,
     {8, 6, 0, 10},
     {{
         {"gold-price-high",
          "国际金价刷新历史高位，避险需求与央行购金共同推动，贵金属板块成交显著放量",
          "受地缘局势和降息预期影响，国际现货黄金价格盘中刷新历史高位，多国央行连续增持黄金储备。"
          "国内黄金珠宝消费出现分化，投资金条销量明显增加，分析师提示短期涨幅较大，投资者应注意仓位"
          "和回撤风险。",
          "600547.SH,601899.SH", "金色的沙丘",
          "Golden dunes roll under an enormous low sun, their crests shining like bars of "
          "bullion."},
         {"sovereign-fund",
          "大型主权基金调整全球资产配置，增持亚洲科技与基础设施资产，减持部分发达市场债券",
          "据知情人士透露，某大型主权基金在最新一轮再平衡中提高了亚洲科技和基础设施资产的权重，同时"
          "减持部分发达市场长久期债券。市场人士认为，这反映出长期资金对利率前景和增长格局的重新"
          "判断。",
          "513100.SH,159941.SZ", "风向转换",
          "Wind sweeps ripples across the desert floor as a caravan of clouds turns amber over "
          "distant dunes."},
         {"ipo-pipeline",
          "科创板迎来新一轮上市潮，多家硬科技企业获批注册，募资将主要投向芯片与高端制造",
          "本周又有五家硬科技企业获得注册批复，拟募资合计逾一百二十亿元，主要投向芯片设计、工业软件"
          "和高端装备。投行人士表示，审核更加重视企业的核心技术和持续经营能力，发行定价也趋于理性"
          "。",
          "688981.SH,688012.SH", "沙海中的绿洲",
          "An oasis glitters between dunes at dusk, palm shadows stretching toward a city of "
          "light on the horizon."},
         {"commodity-outlook",
          "年度大宗商品展望发布，机构预计铜铝供需偏紧格局延续，新能源需求成为最大变量",
          "多家研究机构发布年度大宗商品展望，普遍认为铜和铝的供需将维持偏紧格局，新能源汽车、光伏和"
          "电网投资带来的需求增量是主要支撑。也有观点提示，全球经济放缓和库存变化可能带来价格阶段性"
          "波动。",
          "601600.SH,000630.SZ", "赤铜色的黄昏",
          "Copper-coloured dunes glow beneath a vast evening sun while long shadows draw lines "
          "across the sand."},
     }}},
};

// Stories shared after each channel's first twelve items; none carries news codes. Their slugs
// must differ from every channel story's slug, because find_story checks the channels first and
// would return a channel story with the same slug instead.
constexpr Story kLaterStories[] = {
    {"typhoon-landfall",
     "今年第九号台风预计明日凌晨在东南沿海登陆，多地启动防汛应急响应并暂停海上作业",
     "气象部门发布台风橙色预警，预计台风中心将于明日凌晨在东南沿海登陆，登陆时中心附近最大风力"
     "可达十三级。沿海多地已转移危险区域群众，渔船全部回港避风，部分航班和列车停运或调整。",
     "", "风暴来临之前",
     "Heavy clouds gather over a restless sea while the last light breaks through above the "
     "coast."},
    {"space-station-crew", "载人飞船与空间站顺利对接，三名航天员将开展为期半年的科学实验和出舱任务",
     "载人飞船发射约六个半小时后与空间站核心舱完成自主快速交会对接，三名航天员随后顺利进驻。此次"
     "任务期间，乘组将开展生命科学、材料和流体物理等领域的数十项实验，并计划实施两到三次出舱活动。",
     "", "与星辰对接",
     "A bright spacecraft climbs through the evening sky toward a distant station, trailing "
     "light over the horizon."},
    {"marathon-record",
     "城市马拉松赛道见证新纪录，三万名跑者穿越江岸与老城，沿途市民自发设立补给站",
     "本届城市马拉松吸引三万名跑者参赛，男子组冠军以两小时六分的成绩刷新赛会纪录。赛道沿江岸和"
     "老城区展开，不少市民在路边为选手加油，并自发设置水果和饮水补给点，赛事组织和志愿服务获得"
     "好评。",
     "", "奔跑的城市",
     "Thousands of runners stream along the riverside at sunrise as the city wakes up to cheer "
     "them on."},
    {"sea-bridge-rail",
     "跨海高铁大桥全线贯通，两岸城市通行时间将由三小时缩短至四十分钟，带动区域融合",
     "历时六年建设的跨海高铁大桥今日实现全线贯通，大桥全长二十六公里，设计时速三百五十公里。通车"
     "后，两岸城市之间的通行时间将由三小时缩短至四十分钟，沿线地区的产业协作和人员往来将更加便利。",
     "", "跨海长虹",
     "A slender bridge leaps across the water toward a far shore, a high-speed train drawing a "
     "line of light."},
    {"terrace-heritage", "古村落与梯田景观申报世界遗产取得进展，当地在保护与旅游开发之间寻找平衡",
     "古村落与梯田文化景观申遗文本近日正式提交，专家组将于明年实地评估。当地政府表示，将严格控制"
     "新建项目规模，鼓励村民参与民宿和手工艺经营，让文化遗产在保护中焕发活力。",
     "", "梯田上的光",
     "Terraced fields step down the hills like contour lines, catching the gold of late "
     "afternoon."},
    {"autumn-harvest", "秋粮主产区进入收获高峰，机收率超过九成，今年粮食总产量有望再创历史新高",
     "随着秋收进入高峰，各主产区组织数十万台收割机跨区作业，机收率超过九成。农业部门预计，今年"
     "粮食总产量有望保持在一万三千亿斤以上，农民普遍反映今年单产提高、收购价格稳定。",
     "", "丰收的原野",
     "Combines move across endless golden fields under a wide sky, the harvest rolling toward "
     "the horizon."},
};

}  // namespace

// Each span views a static array, so it never dangles; its size is the array's entry count, for
// example 12 for designers and 5 for channels.
std::span<const Designer> designers() { return kDesigners; }
std::span<const Channel> channels() { return kChannels; }
std::span<const Group> groups() { return kGroups; }
std::span<const Story> later_stories() { return kLaterStories; }

// Returns null when no channel has exactly this id; the comparison is byte for byte, so case and
// spacing must match.
const Channel* find_channel(std::string_view id) {
  // The projection compares each Channel's id field with the argument, checking channels in table
  // order.
  auto found = std::ranges::find(kChannels, id, &Channel::id);
  // The returned pointer addresses the static entry itself, so channel_index can later recover its
  // position from it.
  return found == std::end(kChannels) ? nullptr : &*found;
}

// Searches channel stories first, in channel order, and then the later stories. With duplicate
// slugs, the first channel's story wins; a slug found nowhere gives null.
const Story* find_story(std::string_view slug) {
  for (const Channel& channel : kChannels) {
    // Each channel has exactly four stories, so this scan stays short; stories appears to be a
    // std::array, so end() marks a miss.
    auto found = std::ranges::find(channel.stories, slug, &Story::slug);
    if (found != channel.stories.end()) return &*found;
  }
  // Reached only when no channel story matched. A later story's slug is found here, for example
  // "typhoon-landfall".
  auto found = std::ranges::find(kLaterStories, slug, &Story::slug);
  return found == std::end(kLaterStories) ? nullptr : &*found;
}

// The argument must refer to an element of kChannels, such as a pointer from find_channel or an
// element of channels(). A copy of a Channel made elsewhere has no position in the table.
size_t channel_index(const Channel& channel) {
  // The pointer difference counts elements, so &kChannels[2] (tech-frontier) gives 2.
  return static_cast<size_t>(&channel - std::begin(kChannels));
}

}  // namespace zarivo::demo
